// A site's file as a person writes it: the example reads cleanly with its values, a key left
// out takes the command line's default, and each mistake is named with its file and line, all
// of them at once.
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "kelhost/config/site_config.h"
#include "kelhost/web/web_users.h"
#include "support/temporary_folder.h"

namespace kelnf::test {
namespace {

// Reads `text` as the file site.toml; the messages come back with the folder left out.
bool ReadText(const std::string &text, kelhost::SiteConfig &config, std::vector<std::string> &errors) {
    TemporaryFolder folder;
    const std::string path = folder.Path("site.toml");
    std::ofstream(path) << text;
    const bool read = kelhost::ReadSiteConfig(path, config, errors);
    const std::string folderPrefix = folder.path().string() + "/";
    for (std::string &error : errors)
        if (error.rfind(folderPrefix, 0) == 0)
            error.erase(0, folderPrefix.size());
    return read;
}

std::vector<std::string> MistakesIn(const std::string &text) {
    kelhost::SiteConfig config;
    std::vector<std::string> errors;
    EXPECT_FALSE(ReadText(text, config, errors)) << text;
    return errors;
}

// Two lines: the site. Then panels of four lines each, from line 3.
const std::string kSite = "[site]\nname = \"campus\"\n";

std::string Panel(const std::string &name, const std::string &port, int unitId,
                  const std::string &more = "") {
    return "[[panel]]\nname = \"" + name + "\"\nport = \"" + port +
           "\"\nunit_id = " + std::to_string(unitId) + "\n" + more;
}

TEST(SiteConfig, ExampleReadsCleanlyWithItsValues) {
    kelhost::SiteConfig config;
    std::vector<std::string> errors;
    ASSERT_TRUE(kelhost::ReadSiteConfig(KELHOST_EXAMPLE_SITE, config, errors))
        << ::testing::PrintToString(errors);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(config.name, "st-marys");
    EXPECT_EQ(config.modbus, "0.0.0.0:1502");
    EXPECT_EQ(config.modbusAddress, "0.0.0.0");
    EXPECT_EQ(config.modbusPort, 1502);
    EXPECT_EQ(config.journal, "/var/lib/kelnf/st-marys.sqlite");
    EXPECT_EQ(config.keepDays, 400u);
    ASSERT_EQ(config.panels.size(), 3u);

    const kelhost::PanelConfig &east = config.panels[0];
    EXPECT_EQ(east.name, "east-wing");
    EXPECT_EQ(east.port, "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XQ2-if00-port0");
    EXPECT_EQ(east.unitId, 1);
    EXPECT_EQ(east.baud, 9600u);
    EXPECT_EQ(east.dataBits, 8u);
    EXPECT_EQ(east.stopBits, "1");
    EXPECT_EQ(east.parity, "none");
    EXPECT_EQ(east.timeout, 4u);
    EXPECT_EQ(east.watchdogSeconds, 5.0);
    EXPECT_EQ(east.retryMaxSeconds, 30.0);
    EXPECT_EQ(east.commands, (std::set<std::string>{"acknowledge", "silence"}));
    EXPECT_EQ(east.commandRate, 5);

    const kelhost::PanelConfig &west = config.panels[1];
    EXPECT_EQ(west.name, "west-wing");
    EXPECT_EQ(west.unitId, 2);
    EXPECT_EQ(west.baud, 19200u);
    EXPECT_EQ(west.parity, "even");
    EXPECT_EQ(west.stopBits, "2");
    EXPECT_EQ(west.watchdogSeconds, 10.0);
    EXPECT_EQ(west.commands, (std::set<std::string>{"acknowledge", "reset", "silence"}));
    EXPECT_EQ(west.commandRate, 2);

    const kelhost::PanelConfig &boiler = config.panels[2];
    EXPECT_EQ(boiler.name, "boiler_house");
    EXPECT_EQ(boiler.port, "ttyS0");
    EXPECT_EQ(boiler.unitId, 3);
}

TEST(SiteConfig, KeysLeftOutTakeTheCommandLinesDefaults) {
    kelhost::SiteConfig config;
    std::vector<std::string> errors;
    ASSERT_TRUE(
        ReadText(kSite + Panel("east", "ttyS0", 1) + "stop_bits = \"1.5\"\ndata_bits = 5\n", config, errors))
        << ::testing::PrintToString(errors);
    EXPECT_EQ(config.modbus, "127.0.0.1:1502");
    EXPECT_EQ(config.modbusAddress, "127.0.0.1");
    EXPECT_EQ(config.modbusPort, 1502);
    EXPECT_EQ(config.journal, "");
    EXPECT_EQ(config.keepDays, 0u);
    ASSERT_EQ(config.panels.size(), 1u);
    const kelhost::PanelConfig &panel = config.panels[0];
    EXPECT_EQ(panel.line, 3);
    EXPECT_EQ(panel.baud, 9600u);
    EXPECT_EQ(panel.dataBits, 5u);
    EXPECT_EQ(panel.stopBits, "1.5");
    EXPECT_EQ(panel.parity, "none");
    EXPECT_EQ(panel.timeout, 4u);
    EXPECT_EQ(panel.watchdogSeconds, 5.0);
    EXPECT_EQ(panel.retryMaxSeconds, 30.0);
    EXPECT_TRUE(panel.commands.empty());
    EXPECT_EQ(panel.commandRate, 5);
}

struct Mistake {
    std::string text;
    std::string message;
};

TEST(SiteConfig, EachMistakeIsNamedWithItsLine) {
    const Mistake mistakes[] = {
        // The file as a whole.
        {"[site\n", "site.toml:1: not TOML: Error while parsing table header: expected ']', saw '\\n'"},
        {Panel("east", "ttyS0", 1), "site.toml: no [site] table: it names the site"},
        {kSite, "site.toml: no [[panel]] table: the site has one for each panel"},
        {"panel = []\n" + kSite, "site.toml: no [[panel]] table: the site has one for each panel"},
        {kSite + "[panel]\nname = \"east\"\n",
         "site.toml:3: panel must be an array of tables, [[panel]], not a table"},
        {"panel = [1]\n" + kSite, "site.toml:1: panel 1 must be a table, [[panel]], not an integer"},
        {"site = 1\n" + Panel("east", "ttyS0", 1),
         "site.toml:1: site must be a table, [site], not an integer"},
        {"title = \"x\"\n" + kSite + Panel("east", "ttyS0", 1),
         "site.toml:1: unknown key \"title\": the file holds a [site] table, [[panel]] tables, and [mqtt], [web] and [bacnet] tables"},
        // The site.
        {"[site]\n" + Panel("east", "ttyS0", 1), "site.toml:1: site: name is missing"},
        {"[site]\nname = \"St Mary's\"\n" + Panel("east", "ttyS0", 1),
         "site.toml:2: site: name \"St Mary's\" may hold only letters, digits, '-' and '_'"},
        {kSite + "modbus = \"127.0.0.1\"\n" + Panel("east", "ttyS0", 1),
         "site.toml:3: site: modbus \"127.0.0.1\" is not an IPv4 address and a port, as 127.0.0.1:1502"},
        {kSite + "modbus = 1502\n" + Panel("east", "ttyS0", 1),
         "site.toml:3: site: modbus must be a string, not an integer"},
        {kSite + "journal = \"\"\n" + Panel("east", "ttyS0", 1),
         "site.toml:3: site: journal is empty: leave the key out for no journal"},
        {kSite + "journal = \"/tmp\"\n" + Panel("east", "ttyS0", 1),
         "site.toml:3: site: journal \"/tmp\" is not a kelhost journal: a directory"},
        {kSite + "keep_days = 36501\n" + Panel("east", "ttyS0", 1),
         "site.toml:3: site: keep_days 36501 is not 0 to 36500"},
        {kSite + "keep = 30\n" + Panel("east", "ttyS0", 1), "site.toml:3: unknown key \"keep\" in [site]"},
        // A panel's own keys.
        {kSite + Panel("east", "ttyS0", 1, "baudrate = 9600\n"),
         "site.toml:7: unknown key \"baudrate\" in panel \"east\""},
        {kSite + "[[panel]]\nport = \"ttyS0\"\nunit_id = 1\n", "site.toml:3: panel 1: name is missing"},
        {kSite + "[[panel]]\nname = \"east\"\nunit_id = 1\n", "site.toml:3: panel \"east\": port is missing"},
        {kSite + "[[panel]]\nname = \"east\"\nport = \"ttyS0\"\n",
         "site.toml:3: panel \"east\": unit_id is missing"},
        {kSite + Panel("east wing", "ttyS0", 1),
         "site.toml:4: panel 1: name \"east wing\" may hold only letters, digits, '-' and '_'"},
        {kSite + Panel("", "ttyS0", 1), "site.toml:4: panel 1: name is empty"},
        // A name goes into every output's names (topics, unit names, object names): not quoted
        // back, since it may be of any length.
        {kSite + Panel(std::string(65, 'e'), "ttyS0", 1),
         "site.toml:4: panel 1: name of 65 bytes is too long: at most 64, so it fits every output"},
        {kSite + Panel(std::string(70000, 'e'), "ttyS0", 1),
         "site.toml:4: panel 1: name of 70000 bytes is too long: at most 64, so it fits every output"},
        {"[site]\nname = \"" + std::string(65, 's') + "\"\n" + Panel("east", "ttyS0", 1),
         "site.toml:2: site: name of 65 bytes is too long: at most 64, so it fits every output"},
        {kSite + Panel("east", "", 1), "site.toml:5: panel \"east\": port is empty"},
        {kSite + Panel("east", "ttyS0", 300), "site.toml:6: panel \"east\": unit_id 300 is not 1 to 247"},
        {kSite + Panel("east", "ttyS0", 0), "site.toml:6: panel \"east\": unit_id 0 is not 1 to 247"},
        {kSite + Panel("east", "ttyS0", 1, "baud = \"9600\"\n"),
         "site.toml:7: panel \"east\": baud must be an integer, not a string"},
        {kSite + Panel("east", "ttyS0", 1, "baud = 115200\n"),
         "site.toml:7: panel \"east\": baud 115200 is not a rate the driver takes; it takes 50, 75, 110, "
         "134, 150, "
         "200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400 or 57600 (its baud field is 16 bits "
         "wide)"},
        {kSite + Panel("east", "ttyS0", 1, "data_bits = 9\n"),
         "site.toml:7: panel \"east\": data_bits 9 is not a number of data bits: 5, 6, 7 or 8"},
        {kSite + Panel("east", "ttyS0", 1, "stop_bits = 3\n"),
         "site.toml:7: panel \"east\": stop_bits \"3\" is not a number of stop bits: 1, 1.5 or 2"},
        {kSite + Panel("east", "ttyS0", 1, "stop_bits = 1.5\n"),
         "site.toml:7: panel \"east\": 1.5 stop bits go only with 5 data bits, not 8"},
        {kSite + Panel("east", "ttyS0", 1, "stop_bits = \"2\"\ndata_bits = 5\n"),
         "site.toml:7: panel \"east\": 2 stop bits do not go with 5 data bits"},
        {kSite + Panel("east", "ttyS0", 1, "parity = \"odd1\"\n"),
         "site.toml:7: panel \"east\": parity \"odd1\" is not a parity: none, odd, even, mark or space"},
        {kSite + Panel("east", "ttyS0", 1, "timeout = -1\n"),
         "site.toml:7: panel \"east\": timeout -1 is not 0 to 4294967295"},
        {kSite + Panel("east", "ttyS0", 1, "watchdog = 3600.5\n"),
         "site.toml:7: panel \"east\": watchdog 3600.5 is not 0 to 3600 seconds"},
        {kSite + Panel("east", "ttyS0", 1, "watchdog = \"5s\"\n"),
         "site.toml:7: panel \"east\": watchdog must be a number of seconds, not a string"},
        {kSite + Panel("east", "ttyS0", 1, "retry_max = 0\n"),
         "site.toml:7: panel \"east\": retry_max 0 is not 0.1 to 3600 seconds"},
        {kSite + Panel("east", "ttyS0", 1, "commands = \"reset\"\n"),
         "site.toml:7: panel \"east\": commands must be an array of names, as [\"acknowledge\", "
         "\"silence\"], not a "
         "string"},
        {kSite + Panel("east", "ttyS0", 1, "commands = [\"reset\", \"reboot\"]\n"),
         "site.toml:7: panel \"east\": commands \"reboot\" is not a command: acknowledge, silence or reset"},
        {kSite + Panel("east", "ttyS0", 1, "commands = [\"reset\", \"reset\"]\n"),
         "site.toml:7: panel \"east\": commands \"reset\" is listed twice"},
        {kSite + Panel("east", "ttyS0", 1, "commands = [\n  \"reset\",\n  1,\n]\n"),
         "site.toml:9: panel \"east\": commands must hold names in quotes, not an integer"},
        {kSite + Panel("east", "ttyS0", 1, "command_rate = 0\n"),
         "site.toml:7: panel \"east\": command_rate 0 is not 1 to 100"},
        {kSite + Panel("east", "ttyS0", 1, "command_rate = 101\n"),
         "site.toml:7: panel \"east\": command_rate 101 is not 1 to 100"},
        {kSite + Panel("east", "ttyS0", 1, "command_rate = 2.5\n"),
         "site.toml:7: panel \"east\": command_rate must be an integer, not a number with a fraction"},
        // The broker: [mqtt] from line 7, its keys from line 8.
        {kSite + Panel("east", "ttyS0", 1) + "[mqtt]\nuser = \"kelnf\"\n",
         "site.toml:7: mqtt: url is missing: mqtt://HOST[:PORT] or mqtts://HOST[:PORT]"},
        {kSite + Panel("east", "ttyS0", 1) + "[mqtt]\nurl = \"http://broker\"\n",
         "site.toml:8: mqtt: url \"http://broker\" is not an MQTT URL: mqtt://HOST[:PORT] or mqtts://HOST[:PORT]"},
        {kSite + Panel("east", "ttyS0", 1) + "[mqtt]\nurl = \"mqtt://kelnf:secret@broker\"\n",
         "site.toml:8: mqtt: url \"mqtt://kelnf:secret@broker\" holds a password: give it in a password file"},
        {kSite + Panel("east", "ttyS0", 1) + "[mqtt]\nurl = \"mqtt://broker:0\"\n",
         "site.toml:8: mqtt: url \"mqtt://broker:0\" has port \"0\": a port is 1 to 65535"},
        {kSite + Panel("east", "ttyS0", 1) + "[mqtt]\nurl = \"mqtt://broker\"\nca_file = \"/etc/hostname\"\n",
         "site.toml:7: mqtt: ca_file, cert_file and key_file are for TLS: the url begins mqtts://"},
        {kSite + Panel("east", "ttyS0", 1) + "[mqtt]\nurl = \"mqtts://broker\"\ncert_file = \"/etc/hostname\"\n",
         "site.toml:7: mqtt: cert_file and key_file go together: a certificate is no use without its key"},
        {kSite + Panel("east", "ttyS0", 1) + "[mqtt]\nurl = \"mqtts://broker\"\nca_file = \"/nowhere/ca.pem\"\n",
         "site.toml:9: mqtt: ca_file \"/nowhere/ca.pem\" cannot be read: No such file or directory"},
        {kSite + Panel("east", "ttyS0", 1) + "[mqtt]\nurl = \"mqtt://broker\"\npassword_file = \"/etc/hostname\"\n",
         "site.toml:7: mqtt: password_file without a user: give user, or the url's user@"},
        {kSite + Panel("east", "ttyS0", 1) + "[mqtt]\nurl = \"mqtt://broker\"\ntopic_root = \"kelnf/#\"\n",
         "site.toml:9: mqtt: topic_root \"kelnf/#\" holds a wildcard ('+' or '#')"},
        {kSite + Panel("east", "ttyS0", 1) + "[mqtt]\nurl = \"mqtt://broker\"\ntopic_root = \"kelnf/\"\n",
         "site.toml:9: mqtt: topic_root \"kelnf/\" has an empty level (a '/' at an end, or two together)"},
        {kSite + Panel("east", "ttyS0", 1) + "[mqtt]\nurl = \"mqtt://broker\"\nqueue = 10\n",
         "site.toml:9: mqtt: queue 10 is not 100 to 1000000"},
        {kSite + Panel("east", "ttyS0", 1) + "[mqtt]\nurl = \"mqtt://broker\"\ndiscovery = \"yes\"\n",
         "site.toml:9: mqtt: discovery must be true or false, not a string"},
        {kSite + Panel("east", "ttyS0", 1) + "[mqtt]\nurl = \"mqtt://broker\"\nretain = true\n",
         "site.toml:9: unknown key \"retain\" in [mqtt]"},
        // Answers to requests go under the reply prefix, never among serve's own topics.
        {kSite + Panel("east", "ttyS0", 1) + "[mqtt]\nurl = \"mqtt://broker\"\nreply_prefix = \"kelnf\"\n",
         "site.toml:9: mqtt: reply_prefix \"kelnf\" overlaps the topic root kelnf/SITE: answers to requests would "
         "land among serve's own topics"},
        {kSite + Panel("east", "ttyS0", 1) +
             "[mqtt]\nurl = \"mqtt://broker\"\ntopic_root = \"fire/campus\"\nreply_prefix = \"fire/campus/replies\"\n",
         "site.toml:10: mqtt: reply_prefix \"fire/campus/replies\" overlaps the topic root \"fire/campus\": answers "
         "to requests would land among serve's own topics"},
        {kSite + Panel("east", "ttyS0", 1) + "[mqtt]\nurl = \"mqtt://broker\"\ntopic_root = \"kelnf-reply/campus\"\n",
         "site.toml:9: mqtt: reply_prefix \"kelnf-reply\" overlaps the topic root \"kelnf-reply/campus\": answers "
         "to requests would land among serve's own topics"},
        {kSite + Panel("east", "ttyS0", 1) + "[mqtt]\nurl = \"mqtt://broker\"\nreply_prefix = \"replies/#\"\n",
         "site.toml:9: mqtt: reply_prefix \"replies/#\" holds a wildcard ('+' or '#')"},
        {kSite + Panel("east", "ttyS0", 1) +
             "[mqtt]\nurl = \"mqtt://broker\"\ndiscovery = true\nreply_prefix = \"homeassistant/replies\"\n",
         "site.toml:10: mqtt: reply_prefix \"homeassistant/replies\" overlaps the discovery prefix \"homeassistant\""},
        // The operators' page: [web] from line 7, its keys from line 8. No default user.
        {kSite + Panel("east", "ttyS0", 1) + "[web]\nlisten = \"127.0.0.1:8443\"\n",
         "site.toml:7: web: users_file is missing: the page has no default user; make the file with kelhost "
         "web-user add FILE NAME --role ROLE"},
        {kSite + Panel("east", "ttyS0", 1) + "[web]\nusers_file = \"/nowhere/users\"\n",
         "site.toml:8: web: users_file /nowhere/users: No such file or directory"},
        {kSite + Panel("east", "ttyS0", 1) + "[web]\nusers_file = \"/etc/hostname\"\n",
         "site.toml:8: web: users_file /etc/hostname:1: a user is NAME ROLE HASH"},
        {kSite + Panel("east", "ttyS0", 1) + "[web]\nusers_file = \"/dev/null\"\n",
         "site.toml:8: web: users_file /dev/null is not a regular file"},
        // Panels against each other.
        {kSite + Panel("east", "ttyS0", 1) + Panel("east", "ttyS1", 2),
         "site.toml:8: name \"east\" is already the name of the panel at line 3"},
        {kSite + Panel("east", "ttyS0", 1) + Panel("west", "ttyS0", 2),
         "site.toml:9: panel \"west\": port \"ttyS0\" is already panel \"east\"'s (line 5)"},
        {kSite + Panel("east", "ttyS0", 1) + Panel("west", "/dev/ttyS0", 2),
         "site.toml:9: panel \"west\": port \"/dev/ttyS0\" is the same device as panel \"east\"'s (line 5)"},
        {kSite + Panel("east", "ttyS0", 2) + Panel("west", "ttyS1", 2),
         "site.toml:10: panel \"west\": unit_id 2 is already panel \"east\"'s (line 6)"},
    };
    for (const Mistake &mistake : mistakes)
        EXPECT_EQ(MistakesIn(mistake.text), std::vector<std::string>{mistake.message}) << mistake.text;
}

TEST(SiteConfig, ThePageTakesItsKeysWithAUsersFileThatReadsAndNamesWhatIsWrongWithTheRest) {
    TemporaryFolder folder;
    const std::string users = folder.Path("users");
    std::string error;
    ASSERT_TRUE(kelhost::WriteWebUsers(
        users, {{"alice", kelhost::WebRole::Operator, kelhost::HashWebPassword("operator-secret")}}, error))
        << error;
    kelhost::SiteConfig config;
    std::vector<std::string> errors;
    ASSERT_TRUE(ReadText(kSite + Panel("east", "ttyS0", 1) + "[web]\nlisten = \"0.0.0.0:8443\"\nusers_file = \"" +
                             users + "\"\nidle_minutes = 5\n",
                         config, errors))
        << ::testing::PrintToString(errors);
    EXPECT_TRUE(config.web.enabled);
    EXPECT_EQ(config.web.address, "0.0.0.0");
    EXPECT_EQ(config.web.port, 8443);
    EXPECT_EQ(config.web.usersFile, users);
    EXPECT_EQ(config.web.idleMinutes, 5);
    EXPECT_FALSE(config.web.tls());
    ASSERT_TRUE(ReadText(kSite + Panel("east", "ttyS0", 1), config, errors));
    EXPECT_FALSE(config.web.enabled);

    const std::string usersLine = "users_file = \"" + users + "\"\n";
    const Mistake mistakes[] = {
        {"listen = \"localhost:80\"\n" + usersLine,
         "site.toml:8: web: listen \"localhost:80\" is not an IPv4 address and a port, as 127.0.0.1:1502"},
        {usersLine + "cert_file = \"/etc/hostname\"\n",
         "site.toml:7: web: cert_file and key_file go together: a certificate is no use without its key"},
        {usersLine + "idle_minutes = 0\n", "site.toml:9: web: idle_minutes 0 is not 1 to 1440"},
        {usersLine + "user = \"admin\"\n", "site.toml:9: unknown key \"user\" in [web]"},
    };
    for (const Mistake &mistake : mistakes)
        EXPECT_EQ(MistakesIn(kSite + Panel("east", "ttyS0", 1) + "[web]\n" + mistake.text),
                  std::vector<std::string>{mistake.message})
            << mistake.text;

    // A users file with nobody in it lets nobody in: a mistake too.
    ASSERT_TRUE(kelhost::WriteWebUsers(users, {}, error)) << error;
    const std::vector<std::string> empty = MistakesIn(kSite + Panel("east", "ttyS0", 1) + "[web]\n" + usersLine);
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_NE(empty[0].find("holds no user: add one with kelhost web-user add"), std::string::npos) << empty[0];
}

TEST(SiteConfig, BacnetTakesTheGatewaysDeviceAndEachPanelsOwnAndTheWordsItShows) {
    kelhost::SiteConfig config;
    std::vector<std::string> errors;
    ASSERT_TRUE(ReadText(kSite + Panel("east", "ttyS0", 1, "bacnet_instance = 1001\nbacnet_points = [\"000-009\", \"500\", \"T05-T06\"]\n") +
                             Panel("west", "ttyS1", 2, "bacnet_instance = 1002\n") +
                             "[bacnet]\ndevice_instance = 1000\nnetwork = 2001\nbbmd = \"10.1.0.1:47808\"\nbbmd_ttl = 300\n",
                         config, errors))
        << ::testing::PrintToString(errors);
    EXPECT_TRUE(config.bacnet.enabled);
    EXPECT_EQ(config.bacnet.port, 47808);
    EXPECT_EQ(config.bacnet.deviceInstance, 1000);
    EXPECT_EQ(config.bacnet.network, 2001);
    EXPECT_EQ(config.bacnet.bbmdAddress, "10.1.0.1");
    EXPECT_EQ(config.bacnet.bbmdTtlSeconds, 300);
    EXPECT_EQ(config.bacnet.broadcast, "255.255.255.255");
    const kelhost::BacnetPanel &east = config.panels[0].bacnet;
    EXPECT_EQ(east.instance, 1001);
    EXPECT_EQ(east.points.count(), 11u);
    EXPECT_TRUE(east.points[9] && east.points[500] && !east.points[10]);
    EXPECT_EQ(east.troubles.count(), 2u);
    EXPECT_TRUE(east.troubles[5] && east.troubles[6]);
    EXPECT_EQ(config.panels[1].bacnet.points.count(), 1000u) << "every word unless the file says which";
    EXPECT_EQ(config.panels[1].bacnet.troubles.count(), 100u);

    const std::string both = Panel("east", "ttyS0", 1, "bacnet_instance = 1001\n") + Panel("west", "ttyS1", 2, "bacnet_instance = 1002\n");
    const Mistake mistakes[] = {
        {kSite + both + "[bacnet]\nnetwork = 2001\n",
         "site.toml:13: bacnet: device_instance is missing: the gateway's own device, 0 to 4194302, unique on the BACnet "
         "internetwork"},
        {kSite + both + "[bacnet]\ndevice_instance = 1001\nnetwork = 2001\n",
         "site.toml:7: panel \"east\": bacnet_instance 1001 is the gateway's own device_instance"},
        {kSite + Panel("east", "ttyS0", 1, "bacnet_instance = 7\n") + Panel("west", "ttyS1", 2, "bacnet_instance = 7\n") +
             "[bacnet]\ndevice_instance = 1\nnetwork = 2001\n",
         "site.toml:12: panel \"west\": bacnet_instance 7 is already panel \"east\"'s"},
        {kSite + Panel("east", "ttyS0", 1) + "[bacnet]\ndevice_instance = 1\nnetwork = 2001\n",
         "site.toml:3: panel \"east\": bacnet_instance is missing: with [bacnet] (line 7) each panel is a BACnet device of "
         "its own"},
        {kSite + Panel("east", "ttyS0", 1, "bacnet_instance = 4194303\n"),
         "site.toml:7: panel \"east\": bacnet_instance 4194303 is not 0 to 4194302"},
        {kSite + Panel("east", "ttyS0", 1, "bacnet_instance = 5\n"),
         "site.toml:7: panel \"east\": bacnet_instance without a [bacnet] table"},
        {kSite + Panel("east", "ttyS0", 1, "bacnet_instance = 5\nbacnet_points = [\"000-T05\"]\n") +
             "[bacnet]\ndevice_instance = 1\nnetwork = 2001\n",
         "site.toml:8: panel \"east\": bacnet_points \"000-T05\" is not an address or a range of one kind, as \"045\", "
         "\"000-199\" or \"T00-T99\""},
        {kSite + both + "[bacnet]\ndevice_instance = 1\nnetwork = 65535\n",
         "site.toml:15: bacnet: network 65535 is not 1 to 65534"},
        {kSite + both + "[bacnet]\ndevice_instance = 1\nnetwork = 2\nbbmd = \"0.0.0.0:47808\"\n",
         "site.toml:16: bacnet: bbmd \"0.0.0.0:47808\" is not a BBMD's IPv4 address and port, as 10.1.0.1:47808"},
    };
    for (const Mistake &mistake : mistakes)
        EXPECT_EQ(MistakesIn(mistake.text), std::vector<std::string>{mistake.message}) << mistake.text;
}

TEST(SiteConfig, TheBrokerTakesItsDefaultsFromTheSiteAndItsUrl) {
    struct Case {
        std::string table;
        std::string host, user, clientId, topicRoot;
        int port;
        bool tls;
    } cases[] = {
        {"url = \"mqtt://broker.campus\"\n", "broker.campus", "", "kelnf-campus", "kelnf/campus", 1883, false},
        {"url = \"mqtts://gateway@10.0.0.5\"\n", "10.0.0.5", "gateway", "kelnf-campus", "kelnf/campus", 8883, true},
        {"url = \"mqtt://[::1]:1884\"\nuser = \"gw\"\nclient_id = \"east-gw\"\ntopic_root = \"fire/campus\"\n",
         "::1", "gw", "east-gw", "fire/campus", 1884, false},
    };
    for (const Case &expected : cases) {
        kelhost::SiteConfig config;
        std::vector<std::string> errors;
        ASSERT_TRUE(ReadText(kSite + Panel("east", "ttyS0", 1) + "[mqtt]\n" + expected.table, config, errors))
            << expected.table << (errors.empty() ? "" : errors[0]);
        EXPECT_EQ(config.mqtt.host, expected.host);
        EXPECT_EQ(config.mqtt.port, expected.port);
        EXPECT_EQ(config.mqtt.tls, expected.tls);
        EXPECT_EQ(config.mqtt.user, expected.user);
        EXPECT_EQ(config.mqtt.clientId, expected.clientId);
        EXPECT_EQ(config.mqtt.topicRoot, expected.topicRoot);
        EXPECT_EQ(config.mqtt.queueEvents, 10000u);
        EXPECT_EQ(config.mqtt.replyPrefix, "kelnf-reply");
    }
    kelhost::SiteConfig replies;
    std::vector<std::string> mistakes;
    ASSERT_TRUE(ReadText(kSite + Panel("east", "ttyS0", 1) +
                             "[mqtt]\nurl = \"mqtt://broker\"\nreply_prefix = \"kelnf-answers/campus\"\n",
                         replies, mistakes))
        << (mistakes.empty() ? "" : mistakes[0]);
    EXPECT_EQ(replies.mqtt.replyPrefix, "kelnf-answers/campus");
    kelhost::SiteConfig without;
    std::vector<std::string> errors;
    ASSERT_TRUE(ReadText(kSite + Panel("east", "ttyS0", 1), without, errors));
    EXPECT_TRUE(without.mqtt.url.empty()) << "no [mqtt] table: not published";
}

TEST(SiteConfig, EveryMistakeInAFileIsReportedInItsOrder) {
    const std::string text = "[site]\n"             // 1
                             "name = \"campus\"\n"  // 2
                             "keep_days = -1\n"     // 3
                             "[[panel]]\n"          // 4
                             "name = \"east\"\n"    // 5
                             "port = \"ttyUSB0\"\n" // 6
                             "unit_id = 1\n"        // 7
                             "baudrate = 9600\n"    // 8
                             "parity = \"Even\"\n"  // 9
                             "[[panel]]\n"          // 10
                             "name = \"west\"\n"    // 11
                             "unit_id = 1\n"        // 12
                             "[[panel]]\n"          // 13
                             "name = \"east\"\n"    // 14
                             "port = \"ttyUSB0\"\n" // 15
                             "unit_id = 400\n";     // 16
    EXPECT_EQ(MistakesIn(text),
              (std::vector<std::string>{
                  "site.toml:3: site: keep_days -1 is not 0 to 36500",
                  "site.toml:8: unknown key \"baudrate\" in panel \"east\"",
                  "site.toml:9: panel \"east\": parity \"Even\" is not a parity: none, odd, even, "
                  "mark or space",
                  "site.toml:10: panel \"west\": port is missing",
                  "site.toml:12: panel \"west\": unit_id 1 is already panel \"east\"'s (line 7)",
                  "site.toml:14: name \"east\" is already the name of the panel at line 4",
                  "site.toml:15: panel \"east\": port \"ttyUSB0\" is already panel \"east\"'s (line 6)",
                  "site.toml:16: panel \"east\": unit_id 400 is not 1 to 247",
              }));
}

// serve reads the broker's files when it connects: one that is not a regular file (a FIFO waits
// for a writer that may never come) is refused by name, at once, and never held open.
TEST(SiteConfig, TheBrokersFilesMustBeRegularFiles) {
    TemporaryFolder folder;
    const std::string fifo = folder.Path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folderPath = folder.path().string();
    const std::string tls = kSite + Panel("east", "ttyS0", 1) + "[mqtt]\nurl = \"mqtts://kelnf@broker\"\n";
    const Mistake mistakes[] = {
        {tls + "password_file = \"" + fifo + "\"\n",
         "site.toml:9: mqtt: password_file \"" + fifo + "\" is not a regular file (a FIFO)"},
        {tls + "ca_file = \"" + fifo + "\"\n",
         "site.toml:9: mqtt: ca_file \"" + fifo + "\" is not a regular file (a FIFO)"},
        {tls + "cert_file = \"" + fifo + "\"\nkey_file = \"/etc/hostname\"\n",
         "site.toml:9: mqtt: cert_file \"" + fifo + "\" is not a regular file (a FIFO)"},
        {tls + "cert_file = \"/etc/hostname\"\nkey_file = \"" + fifo + "\"\n",
         "site.toml:10: mqtt: key_file \"" + fifo + "\" is not a regular file (a FIFO)"},
        {tls + "ca_file = \"" + folderPath + "\"\n",
         "site.toml:9: mqtt: ca_file \"" + folderPath + "\" is not a regular file (a folder)"},
        {tls + "ca_file = \"/dev/null\"\n", "site.toml:9: mqtt: ca_file \"/dev/null\" is not a regular file (a device)"},
    };
    for (const Mistake &mistake : mistakes)
        EXPECT_EQ(MistakesIn(mistake.text), std::vector<std::string>{mistake.message}) << mistake.text;
}

TEST(SiteConfig, AFileThatCannotBeReadIsNamed) {
    TemporaryFolder folder;
    kelhost::SiteConfig config;
    std::vector<std::string> errors;
    const std::string missing = folder.Path("none.toml");
    EXPECT_FALSE(kelhost::ReadSiteConfig(missing, config, errors));
    EXPECT_EQ(errors, std::vector<std::string>{missing + ": cannot be read: No such file or directory"});
    errors.clear();
    EXPECT_FALSE(kelhost::ReadSiteConfig(folder.path().string(), config, errors));
    EXPECT_EQ(errors,
              std::vector<std::string>{folder.path().string() + ": cannot be read: a directory, not a file"});
}

} // namespace
} // namespace kelnf::test
