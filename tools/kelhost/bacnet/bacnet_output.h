// BACnet/IP as an output of serve: its own UDP socket and thread, which runs the gateway's
// BACnet application. The look loop only puts each round in a bounded queue and wakes the
// thread; past the queue's room rounds are counted, not kept, and the next round's image puts
// the objects right again. A command a BMS asks for goes through `command`, which obeys the
// site's file like every other source.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kelhost/bacnet/bacnet_application.h"
#include "kelhost/gateway/bounded_queue.h"
#include "kelhost/gateway/busy_watch.h"
#include "kelhost/gateway/look_output.h"

namespace kelhost {

class BacnetOutput : public LookOutput {
  public:
    static constexpr std::size_t kRoundsKept = 64;
    using Panels = std::vector<std::pair<std::string, BacnetPanel>>;

    BacnetOutput(const BacnetSettings &settings, const std::string &siteName, const Panels &panels,
                 bacnet::CommandHook command, std::function<void(const std::string &)> print);
    ~BacnetOutput() override;
    BacnetOutput(const BacnetOutput &) = delete;
    BacnetOutput &operator=(const BacnetOutput &) = delete;

    // Binds the UDP socket; false with `error` when the address cannot be had.
    bool Bind(std::string &error);
    // The thread starts: each device says I-Am.
    void Start();
    // The panels of a reloaded site's file, in order with the rounds.
    void SetPanels(const Panels &panels);

    void Take(const PanelLook &look) override { TakeRound({look}); }
    void TakeRound(const std::vector<PanelLook> &looks) override;
    bool Alive(std::chrono::steady_clock::duration limit) override { return watch_.Alive(limit); }
    void End() override;

    int boundPort() const { return boundPort_; }

  private:
    struct Item {
        std::vector<PanelLook> looks;
        std::string time;
        std::optional<Panels> panels;
    };
    void Wake();
    void Loop();
    void Send(std::vector<bacnet::Outgoing> &out);

    const BacnetSettings settings_;
    bacnet::BacnetApplication application_; // on the thread alone once it runs
    std::function<void(const std::string &)> print_;
    BoundedQueue<Item> queue_{kRoundsKept};
    BusyWatch watch_;
    int socket_ = -1;
    int wake_[2] = {-1, -1};
    int boundPort_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    uint64_t sendFailures_ = 0;
};

} // namespace kelhost
