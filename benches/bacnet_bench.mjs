// BACnet/IP measured with the BACnet client of its tests (@bacnet-js/client, installed in
// tests/bacnet by npm ci): a record's last byte on the line to the client's COV notification,
// and ReadPropertyMultiple of every point's present value on a 1000-point panel beside a Modbus
// read of the same words from the same serve.
//
//   node benches/bacnet_bench.mjs --kelhost PATH --panelsim PATH --json OUT [--only latency|read]
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { Program, eventually } from '../tests/node/program.mjs';
import { Client, freePort } from '../tests/bacnet/bacnet_site.mjs';

const options = {};
for (let i = 2; i < process.argv.length; i += 2) options[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
for (const name of ['kelhost', 'panelsim', 'json'])
  if (!options[name]) throw new Error(`--${name} is required`);
const POLL_MS = 50;
const BAUD = 57600;
const LINE_MS = (86 * 10 * 1000) / BAUD; // a record's frame: its escape byte and 85 bytes
const INSTANCE = 1001;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))] : NaN;
}

// serve with one panelsim panel at `baud` (0: at once), on BACnet/IP and Modbus.
async function site(baud) {
  const folder = mkdtempSync(path.join(tmpdir(), 'kelnf-bacnet-bench-'));
  const sim = new Program(options.panelsim,
    ['-', '--link', path.join(folder, 'east'), '--poll-every', '500', '--quiet', '--baud', String(baud)]);
  const journal = path.join(folder, 'journal.db');
  writeFileSync(path.join(folder, 'site.toml'), `[site]
name = "bench"
modbus = "127.0.0.1:0"
journal = "${journal}"

[[panel]]
name = "east"
port = "${path.join(folder, 'east')}"
unit_id = 1
bacnet_instance = ${INSTANCE}
${baud ? `baud = ${baud}\n` : ''}
[bacnet]
listen = "127.0.0.1:0"
device_instance = 1000
network = 5
broadcast = "127.255.255.255"
`);
  await sleep(300);
  const serve = new Program(options.kelhost, ['serve', '--config', path.join(folder, 'site.toml'), '--poll-ms', String(POLL_MS)]);
  const line = await eventually(() => serve.lines.find((l) => /bacnet: device \d+ on /.test(l)), 30000);
  const modbusLine = serve.lines.find((l) => /modbus: serving/.test(l));
  if (!line || !modbusLine) {
    await serve.stop();
    await sim.stop();
    throw new Error('serve did not start:\n' + serve.lines.join('\n'));
  }
  const port = Number(line.match(/ on [0-9.]+:(\d+),/)[1]);
  const modbusPort = Number(modbusLine.match(/127\.0\.0\.1:(\d+)/)[1]);
  const client = new Client({ port: await freePort(), interface: '127.0.0.1', apduTimeout: 5000 });
  const device = { address: `127.0.0.1:${port}`, net: 5, adr: [INSTANCE >> 16 & 255, INSTANCE >> 8 & 255, INSTANCE & 255] };
  return {
    sim, serve, client, device, modbusPort, journal,
    async close() {
      client.close();
      await serve.stop();
      await sim.stop();
      rmSync(folder, { recursive: true, force: true });
    },
  };
}

// ---- A record's last byte to the client's COV notification ------------------------------

async function latency() {
  const served = await site(BAUD);
  const records = 200;
  const arrivals = {};
  served.client.on('covNotifyUnconfirmed', (message) => {
    const note = message.payload;
    const present = note.values.find((value) => value.property.id === 85);
    if (present && present.value[0].value === 2 && !(note.monitoredObjectId.instance in arrivals))
      arrivals[note.monitoredObjectId.instance] = Date.now();
  });
  for (let i = 0; i < records; ++i)
    await served.client.subscribeCov(served.device, { type: 21, instance: i }, 1, false, false, 3600);
  await sleep(500);
  for (let i = 0; i < records; ++i) {
    served.sim.send(`alarm ${String(i).padStart(3, '0')} smoke Bench ${i}`);
    await sleep(LINE_MS + Math.random() * POLL_MS * 2);
  }
  await eventually(() => Object.keys(arrivals).length >= records, 20000);
  // When each record's last byte came, as the driver stamped it: the journal's time of its row.
  const listed = spawnSync(options.kelhost, ['history', '--journal', served.journal, '--text', 'alarm', '--csv']);
  const rows = listed.stdout.toString().trim().split('\n');
  const header = rows.shift().split(',');
  const timeAt = header.indexOf('time');
  const addressAt = header.indexOf('address');
  const times = {};
  for (const row of rows) {
    const fields = row.split(',');
    const address = Number(fields[addressAt]);
    if (!(address in times)) times[address] = Date.parse(fields[timeAt]);
  }
  const delays = Object.entries(arrivals).filter(([instance]) => instance in times)
    .map(([instance, at]) => at - times[instance]);
  await served.close();
  return {
    records, seen: delays.length, baud: BAUD, poll_ms: POLL_MS, line_ms: LINE_MS,
    p50_ms: percentile(delays, 50), p99_ms: percentile(delays, 99), max_ms: Math.max(...delays),
  };
}

// ---- Every point's present value: ReadPropertyMultiple beside Modbus ----------------------

// Modbus TCP read input registers (function 4), `count` from `first`, one request at a time.
function modbusReader(port) {
  const socket = net.connect(port, '127.0.0.1');
  let pending = null;
  let buffer = Buffer.alloc(0);
  let transaction = 0;
  socket.on('data', (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    if (buffer.length >= 6 && buffer.length >= 6 + buffer.readUInt16BE(4)) {
      const frame = buffer.subarray(0, 6 + buffer.readUInt16BE(4));
      buffer = buffer.subarray(frame.length);
      const done = pending;
      pending = null;
      done(frame);
    }
  });
  return {
    ready: new Promise((resolve) => socket.on('connect', resolve)),
    read(first, count) {
      return new Promise((resolve) => {
        pending = resolve;
        const request = Buffer.alloc(12);
        request.writeUInt16BE(++transaction & 0xffff, 0);
        request.writeUInt16BE(6, 4);
        request[6] = 1;
        request[7] = 4;
        request.writeUInt16BE(first, 8);
        request.writeUInt16BE(count, 10);
        socket.write(request);
      });
    },
    close() { socket.destroy(); },
  };
}

async function read() {
  const served = await site(0);
  const rounds = 30;
  const perRequest = 100; // objects: as many as one 1476-octet request holds, with room
  await served.client.readProperty(served.device, { type: 8, instance: INSTANCE }, 77);
  const bacnetRounds = [];
  for (let round = 0; round < rounds; ++round) {
    const started = performance.now();
    let objects = 0;
    for (let first = 0; first < 1000; first += perRequest) {
      const accesses = Array.from({ length: perRequest }, (_, i) => ({
        objectId: { type: 21, instance: first + i }, properties: [{ id: 85 }],
      }));
      const answer = await served.client.readPropertyMultiple(served.device, accesses);
      objects += answer.values.length;
    }
    if (objects !== 1000) throw new Error(`ReadPropertyMultiple read ${objects} objects, not 1000`);
    bacnetRounds.push(performance.now() - started);
  }
  const modbus = modbusReader(served.modbusPort);
  await modbus.ready;
  const modbusRounds = [];
  for (let round = 0; round < rounds; ++round) {
    const started = performance.now();
    let words = 0;
    for (let first = 0; first < 1000; first += 125) {
      const frame = await modbus.read(first, Math.min(125, 1000 - first));
      words += frame[8] / 2;
    }
    if (words !== 1000) throw new Error(`Modbus read ${words} words, not 1000`);
    modbusRounds.push(performance.now() - started);
  }
  modbus.close();
  await served.close();
  const bacnetMs = percentile(bacnetRounds, 50);
  const modbusMs = percentile(modbusRounds, 50);
  return {
    rounds, objects: 1000, objects_per_request: perRequest, registers_per_request: 125,
    bacnet_round_ms: bacnetMs, modbus_round_ms: modbusMs,
    bacnet_us_per_object: (bacnetMs * 1000) / 1000, modbus_us_per_word: (modbusMs * 1000) / 1000,
    ratio: bacnetMs / modbusMs,
  };
}

const result = {};
try {
  // --only latency|read: one part alone, while working on it.
  for (const [name, part] of [['latency', latency], ['read', read]]) {
    if (options.only && options.only !== name) continue;
    result[name] = await part();
    console.log(name, JSON.stringify(result[name]));
  }
} finally {
  writeFileSync(options.json, JSON.stringify(result) + '\n');
}
