// kelhost serve on BACnet/IP, read and commanded by a BACnet client the project did not write.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { GATEWAY_DEVICE, NETWORK, eventually, siteForTests } from './bacnet_site.mjs';
import { RawSocket, lifeSafetyOperation, writeRecipients } from './requests.mjs';

const DEVICE = 8;
const POINT = 21;
const ZONE = 22;
const PRESENT_VALUE = 85;
const TRACKING_VALUE = 164;
const DESCRIPTION = 28;
const RELIABILITY = 103;
const STATUS_FLAGS = 111;
const OBJECT_LIST = 76;
const ACKED_TRANSITIONS = 0;
const ALARM = 2;
const QUIET = 0;
const LIFE_SAFETY_ALARM = 5;
const COMMUNICATION_FAILURE = 12;
const RESTORED = 512; // the gateway's own property

// A property's value in a COV notification.
function covValue(note, id) {
  const found = note.values.find((value) => value.property.id === id);
  return found ? found.value[0].value : undefined;
}

async function read(client, device, object, property) {
  const answer = await client.readProperty(device, object, property);
  return answer.values.map((value) => value.value);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

describe('a site on BACnet/IP', () => {
  const held = siteForTests({
    panels: [
      { name: 'east', instance: 1001, commands: ['acknowledge'] },
      { name: 'west', instance: 1002, commands: ['reset'], points: ['000-099', 'T00-T09'] },
    ],
  });

  test('Who-Is finds the gateway and, through it, every panel; a panel device\'s object list and every point\'s present value read', async () => {
    const { site, client } = held;
    const found = new Map();
    client.on('iAm', (message) => found.set(message.payload.deviceId, message.header.sender));
    client.whoIs({ ...site.gateway, net: 65535 });
    await eventually(() => found.size >= 3);
    assert.equal(found.get(GATEWAY_DEVICE).net, undefined);
    assert.equal(found.get(1001).net, NETWORK);
    assert.deepEqual(found.get(1001).adr, site.device('east').adr);
    assert.deepEqual(found.get(1002).adr, site.device('west').adr);

    // The gateway says where the panels' network is, and Who-Has finds an object by its name.
    const raw = new RawSocket();
    await raw.open();
    const routers = await raw.exchange(site.port, [0x81, 0x0a, 0x00, 0x07, 0x01, 0x80, 0x00]);
    assert.deepEqual([...routers[0]], [0x81, 0x0a, 0x00, 0x09, 0x01, 0x80, 0x01, NETWORK >> 8, NETWORK & 255]);
    const name = [...Buffer.from('west point 020')];
    const whoHas = [0x01, 0x20, 0xff, 0xff, 0x00, 0xff, 0x10, 0x07, 0x3d, name.length + 1, 0x00, ...name];
    const iHave = await raw.exchange(site.port, [0x81, 0x0a, 0x00, 4 + whoHas.length, ...whoHas]);
    assert.equal(iHave.length, 1, 'one device has it');
    const answer = iHave[0].toString('hex');
    assert.match(answer, /^810a....0108000503?0003ea/, 'from west\'s device on the panels\' network');
    assert.match(answer, /1001c4020003eac405400014/, 'I-Have: device 1002, point 20');
    raw.close();

    const east = site.device('east');
    const list = await read(client, east, { type: DEVICE, instance: 1001 }, OBJECT_LIST);
    assert.equal(list.length, 3 + 1000 + 100, 'one request, answered in segments');
    assert.deepEqual(list.slice(0, 4), [
      { type: DEVICE, instance: 1001 }, { type: ZONE, instance: 1 }, { type: 15, instance: 1 }, { type: POINT, instance: 0 },
    ]);
    const count = await client.readProperty(east, { type: DEVICE, instance: 1001 }, OBJECT_LIST, { arrayIndex: 0 });
    assert.equal(count.values[0].value, 1103);
    const last = await client.readProperty(east, { type: DEVICE, instance: 1001 }, OBJECT_LIST, { arrayIndex: 1103 });
    assert.deepEqual(last.values[0].value, { type: POINT, instance: 1099 }, 'the last by its index: trouble entry T99');
    const west = await read(client, site.device('west'), { type: DEVICE, instance: 1002 }, OBJECT_LIST);
    assert.equal(west.length, 3 + 100 + 10, 'the points the site\'s file shows');

    // Every point's present value, as many a request as one APDU holds.
    let read1000 = 0;
    for (let first = 0; first < 1000; first += 100) {
      const accesses = Array.from({ length: 100 }, (_, i) => ({
        objectId: { type: POINT, instance: first + i }, properties: [{ id: PRESENT_VALUE }],
      }));
      const answer = await client.readPropertyMultiple(east, accesses);
      for (const object of answer.values) {
        assert.equal(object.values[0].value[0].value, QUIET);
        read1000 += 1;
      }
    }
    assert.equal(read1000, 1000);
  });

  test('a COV subscription hears the alarm with its state and label, and the clear', async () => {
    const { site, client } = held;
    const east = site.device('east');
    const notes = [];
    client.on('covNotifyUnconfirmed', (message) => notes.push(message.payload));
    await client.subscribeCov(east, { type: POINT, instance: 45 }, 17, false, false, 600);
    assert.ok(await eventually(() => notes.find((note) => note.monitoredObjectId.instance === 45)), 'the first notification');
    site.panel('east').send('alarm 045 smoke Stair 2 level 3');
    const alarm = await eventually(() => notes.find((note) => covValue(note, PRESENT_VALUE) === ALARM));
    assert.ok(alarm, 'the alarm\'s notification');
    assert.equal(alarm.initiatingDeviceId.instance, 1001);
    assert.equal(covValue(alarm, DESCRIPTION), 'Stair 2 level 3');
    assert.equal(covValue(alarm, TRACKING_VALUE), ALARM);
    site.panel('east').send('clear-alarm 045 smoke Stair 2 level 3');
    const clear = await eventually(() => notes.find((note) => covValue(note, TRACKING_VALUE) === QUIET &&
      covValue(note, PRESENT_VALUE) === ALARM));
    assert.ok(clear, 'the clear: tracking quiet, the alarm latched until the panel\'s reset');
    await client.subscribeCov(east, { type: POINT, instance: 45 }, 17, true, false, 0);
  });

  test('an alarm reaches a Notification Class recipient; AcknowledgeAlarm sends the panel\'s acknowledge where the site allows it', async () => {
    const { site, client, clientPort } = held;
    const events = [];
    client.on('eventNotify', (message) => events.push(message.payload));
    // A second recipient that takes confirmed notifications and never answers them.
    const silent = new RawSocket();
    await silent.open();
    const silentPort = silent.socket.address().port;
    const recipients = [
      { host: '127.0.0.1', port: silentPort, process: 3, confirmed: true },
      { host: '127.0.0.1', port: clientPort, process: 9, confirmed: false },
    ];
    for (const name of ['east', 'west']) await writeRecipients(client, site.device(name), recipients);

    site.panel('east').send('alarm 046 smoke Stair 3');
    const event = await eventually(() => events.find((e) => e.eventObjectId.instance === 46 && e.toState === LIFE_SAFETY_ALARM));
    assert.ok(event, 'the alarm as an event notification');
    assert.equal(event.eventType, 8, 'CHANGE_OF_LIFE_SAFETY');
    assert.equal(event.messageText, 'Stair 3');
    assert.equal(event.initiatingObjectId.instance, 1001);
    assert.equal(event.processId, 9);
    assert.equal(event.ackRequired, true);
    assert.ok(await eventually(() => silent.received.length > 0), 'the confirmed one went too');

    await client.acknowledgeAlarm(site.device('east'), { type: POINT, instance: 46 }, LIFE_SAFETY_ALARM, 'operator 7',
      event.timeStamp, { type: 2, value: new Date() });
    assert.ok(await eventually(() => site.commands('east').includes('~L')), 'the panel\'s acknowledge on the line');
    assert.match(site.history('!A'), /bacnet 127\.0\.0\.1:\d+ \(operator 7\)/);
    const acked = await read(client, site.device('east'), { type: POINT, instance: 46 }, ACKED_TRANSITIONS);
    assert.equal(acked[0].value[0] & 1, 1, 'to-offnormal acknowledged');

    site.panel('west').send('alarm 010 smoke Lab');
    const westEvent = await eventually(() => events.find((e) => e.initiatingObjectId.instance === 1002 && e.eventObjectId.instance === 10));
    assert.ok(westEvent);
    await assert.rejects(client.acknowledgeAlarm(site.device('west'), { type: POINT, instance: 10 }, LIFE_SAFETY_ALARM,
      'operator 7', westEvent.timeStamp, { type: 2, value: new Date() }), /Class:5 - Code:29/);
    await sleep(500);
    assert.deepEqual(site.commands('west'), [], 'nothing sent');
    silent.close();
  });

  test('GetAlarmSummary and GetEventInformation list what stands; SubscribeCOVProperty with confirmed notifications', async () => {
    const { site, client } = held;
    const east = site.device('east');
    const summary = await client.getAlarmSummary(east);
    const inAlarm = summary.map((alarm) => alarm.objectId.instance).sort((a, b) => a - b);
    assert.deepEqual(inAlarm.filter((instance) => instance === 45 || instance === 46), [45, 46]);
    const zone = summary.find((alarm) => alarm.objectId.type === ZONE);
    assert.equal(zone.alarmState, LIFE_SAFETY_ALARM, 'the zone sums its points up');
    const westEvents = await client.getEventInformation(site.device('west'));
    const ten = westEvents.find((event) => event.objectId.type === POINT && event.objectId.instance === 10);
    assert.ok(ten, 'point 010 listed');
    assert.equal(ten.eventState, LIFE_SAFETY_ALARM);
    assert.equal(ten.acknowledgedTransitions.value[0] & 1, 0, 'its alarm not acknowledged');

    const notes = [];
    client.on('covNotify', (message) => {
      notes.push(message.payload);
      client.simpleAckResponse(message.header.sender, message.service, message.invokeId);
    });
    await client.subscribeProperty(east, { type: POINT, instance: 47 }, { id: TRACKING_VALUE, index: 0xffffffff }, 23,
      false, true);
    assert.ok(await eventually(() => notes.find((note) => covValue(note, TRACKING_VALUE) === QUIET)));
    site.panel('east').send('alarm 047 smoke Stair 4');
    const alarm = await eventually(() => notes.find((note) => covValue(note, TRACKING_VALUE) === ALARM));
    assert.ok(alarm, 'the confirmed notification of the property');
    assert.equal(covValue(alarm, STATUS_FLAGS).value[0] & 1, 1, 'with the status flags: in alarm');
  });

  test('LifeSafetyOperation reset: refused where the site\'s file does not allow it, sent where it does', async () => {
    const { site, client } = held;
    await assert.rejects(lifeSafetyOperation(client, site.device('east'), 4), /Class:5 - Code:29/);
    await sleep(500);
    assert.ok(!site.commands('east').includes('~N'));
    await lifeSafetyOperation(client, site.device('west'), 4);
    assert.ok(await eventually(() => site.commands('west').includes('~N')), 'the reset on the line');
  });

  test('malformed datagrams get a reject or nothing, and the client is still served', async () => {
    const { site, client } = held;
    const raw = new RawSocket();
    await raw.open();
    const unicast = (npduAndApdu) => [0x81, 0x0a, 0, 4 + npduAndApdu.length, ...npduAndApdu];
    const toGateway = (apdu) => unicast([0x01, 0x04, ...apdu]);
    const readName = [0x0c, 0x02, 0x00, 0x03, 0xe8, 0x19, 0x4d]; // Device 1000, Object_Name
    const cases = [
      ['a BVLC cut short', [0x81, 0x0a, 0x00], null],
      ['a BVLC length past the datagram', [0x81, 0x0a, 0x00, 0x40, 0x01, 0x04, 0x00, 0x05, 0x01, 0x0c], null],
      ['a BVLC length short of the datagram', [0x81, 0x0a, 0x00, 0x05, 0x01, 0x04, 0x00, 0x05, 0x01, 0x0c], null],
      ['not BACnet/IP', [0x82, 0x0a, 0x00, 0x06, 0x01, 0x00], null],
      ['an NPDU of another version', unicast([0x02, 0x04, 0x00, 0x05, 0x01, 0x0c, ...readName]), null],
      ['an NPDU whose destination runs past the end', unicast([0x01, 0x24, 0x00, 0x05, 0x09, 0x01]), null],
      ['an APDU header cut short', toGateway([0x00, 0x05]), null],
      ['a ReadProperty whose object tag is not 4 octets', toGateway([0x00, 0x05, 0x01, 0x0c, 0x0b, 0x02, 0x00, 0x03, 0x19, 0x4d]), [0x60, 0x01, 4]],
      ['a ReadProperty whose tag runs past the datagram', toGateway([0x00, 0x05, 0x02, 0x0c, 0x0c, 0x02, 0x00]), [0x60, 0x02, 4]],
      ['a ReadProperty without its property', toGateway([0x00, 0x05, 0x03, 0x0c, 0x0c, 0x02, 0x00, 0x03, 0xe8]), [0x60, 0x03, 5]],
      ['a ReadProperty with bytes after it', toGateway([0x00, 0x05, 0x04, 0x0c, ...readName, 0x00]), [0x60, 0x04, 7]],
      ['a confirmed service it does not have', toGateway([0x00, 0x05, 0x05, 0x63]), [0x60, 0x05, 9]],
      ['a segmented request', toGateway([0x08, 0x05, 0x06, 0x00, 0x01, 0x0c, ...readName]), [0x71, 0x06, 4]],
      ['an unconfirmed service it does not have', toGateway([0x10, 0x55, 0x01]), null],
      ['an APDU type the standard does not have', toGateway([0x90, 0x00]), null],
      ['a request for a network it does not route to', unicast([0x01, 0x24, 0x00, 0x4d, 0x00, 0xff, 0x00, 0x05, 0x07, 0x0c, ...readName]), [0x81]],
    ];
    for (const [name, bytes, expected] of cases) {
      const answers = await raw.exchange(site.port, bytes);
      if (expected === null) {
        assert.equal(answers.length, 0, `${name}: no answer`);
        continue;
      }
      assert.equal(answers.length, 1, `${name}: one answer`);
      const answer = [...answers[0]];
      if (expected[0] === 0x81) {
        assert.equal(answer[6], 0x03, `${name}: Reject-Message-To-Network`);
        continue;
      }
      assert.deepEqual(answer.slice(answer.length - 3), expected, `${name}: ${Buffer.from(answer).toString('hex')}`);
    }
    raw.close();
    const name = await read(client, site.gateway, { type: DEVICE, instance: GATEWAY_DEVICE }, 77);
    assert.equal(name[0], 'kelnf campus');
  });

  test('a silent panel\'s objects turn communication-failure; back, they recover', async () => {
    const { site, client } = held;
    const west = site.device('west');
    const point = { type: POINT, instance: 20 };
    await site.panel('west').stop();
    assert.ok(await eventually(async () => (await read(client, west, point, RELIABILITY))[0] === COMMUNICATION_FAILURE, 30000));
    const flags = await read(client, west, point, STATUS_FLAGS);
    assert.equal(flags[0].value[0] & 0b0010, 0b0010, 'the fault flag (in-alarm, fault, overridden, out-of-service: the first bit lowest)');
    site.startPanel('west');
    assert.ok(await eventually(async () => (await read(client, west, point, RELIABILITY))[0] === 0, 30000), 'recovered');
  });
});

describe('a restart', () => {
  const held = siteForTests({ panels: [{ name: 'east', instance: 1001, commands: [] }] });

  test('words known from before a restart are served marked restored until the panel confirms them', async () => {
    const { site, client } = held;
    const point = { type: POINT, instance: 45 };
    site.panel('east').send('alarm 045 smoke Stair 2 level 3');
    assert.ok(await eventually(async () => (await read(client, site.device('east'), point, PRESENT_VALUE))[0] === ALARM));
    assert.equal((await read(client, site.device('east'), point, RESTORED))[0], false);
    await site.serve.stop();
    await site.start();
    const east = site.device('east');
    assert.equal((await read(client, east, point, PRESENT_VALUE))[0], ALARM, 'served as it stood');
    assert.equal((await read(client, east, point, RESTORED))[0], true, 'marked restored');
    assert.match((await read(client, east, point, DESCRIPTION))[0], /Stair 2 level 3/);
    site.panel('east').send('alarm 045 smoke Stair 2 level 3');
    assert.ok(await eventually(async () => (await read(client, east, point, RESTORED))[0] === false), 'confirmed');
  });
});

describe('a BMS on another subnet', () => {
  const bbmd = new RawSocket();
  const held = siteForTests(async () => {
    await bbmd.open();
    return {
      panels: [{ name: 'east', instance: 1001 }],
      bacnet: `bbmd = "127.0.0.1:${bbmd.socket.address().port}"\nbbmd_ttl = 60\n`,
    };
  });

  test('the gateway registers with its BBMD as a foreign device and broadcasts through it; a refusal is said', async () => {
    const { site } = held;
    const registration = await eventually(() => bbmd.received.find((datagram) => datagram[1] === 0x05));
    assert.ok(registration, 'Register-Foreign-Device');
    assert.deepEqual([...registration], [0x81, 0x05, 0x00, 0x06, 0x00, 60], 'with its time to live');
    const iAms = await eventually(() => bbmd.received.filter((datagram) => datagram[1] === 0x09).length >= 2);
    assert.ok(iAms, 'each device\'s I-Am as Distribute-Broadcast-To-Network');
    // The BBMD refuses: BVLC-Result, Register-Foreign-Device NAK.
    await new Promise((resolve) => bbmd.socket.send(Buffer.from([0x81, 0x00, 0x00, 0x06, 0x00, 0x30]), site.port,
      '127.0.0.1', resolve));
    assert.ok(await site.serve.line(/bacnet: the BBMD 127\.0\.0\.1:\d+ refused the registration as a foreign device/));
    bbmd.close();
  });
});
