// kelhost serve on BACnet/IP with panels played by panelsim, and a BACnet client the project
// did not write (@bacnet-js/client) as the building management system.
import { spawnSync } from 'node:child_process';
import { createSocket } from 'node:dgram';
import { createHash } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before } from 'node:test';
import bacnet from '@bacnet-js/client';
import { Program, eventually } from '../node/program.mjs';
import { PanelSite } from '../node/panel_site.mjs';

export { eventually };
export const Client = bacnet.default ?? bacnet;
export const KELHOST = process.env.KELHOST_PATH;

export const NETWORK = 5;
export const GATEWAY_DEVICE = 1000;

// A UDP port no one holds now.
export async function freePort() {
  const socket = createSocket('udp4');
  await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
  const { port } = socket.address();
  await new Promise((resolve) => socket.close(resolve));
  return port;
}

// With KELNF_BACNET_SEEDS set to a folder, each datagram the tests send is kept there, named by
// its hash: the fuzz targets' seeds are frames a real client exchanged with serve.
export function keepSeed(bytes) {
  const folder = process.env.KELNF_BACNET_SEEDS;
  if (!folder) return;
  const hash = createHash('sha1').update(bytes).digest('hex').slice(0, 16);
  writeFileSync(path.join(folder, hash), bytes);
}

export class BacnetSite extends PanelSite {
  // `panels`: [{name, instance, commands: ['acknowledge', ...], points: ["000-199", "T00-T99"]}];
  // `bacnet`: more keys of [bacnet].
  constructor({ panels, bacnet = '' }) {
    super('kelnf-bacnet-');
    this.journal = path.join(this.folder, 'journal.db');
    this.instances = new Map(panels.map((panel) => [panel.name, panel.instance]));
    this.config = path.join(this.folder, 'site.toml');
    writeFileSync(this.config, `[site]
name = "campus"
modbus = "127.0.0.1:0"
journal = "${this.journal}"

${this.panelTables(panels, (panel) => `bacnet_instance = ${panel.instance}
${panel.points ? `bacnet_points = [${panel.points.map((p) => `"${p}"`).join(', ')}]\n` : ''}`)}
[bacnet]
listen = "127.0.0.1:0"
device_instance = ${GATEWAY_DEVICE}
network = ${NETWORK}
broadcast = "127.255.255.255"
${bacnet}`);
    for (const panel of panels) this.startPanel(panel.name);
  }

  async start() {
    this.serve = new Program(KELHOST, ['serve', '--config', this.config, '--poll-ms', '50']);
    const line = await this.serve.line(/bacnet: device \d+ on /);
    if (!line) throw new Error('serve did not start BACnet/IP:\n' + this.serve.lines.join('\n'));
    this.port = Number(line.match(/ on [0-9.]+:(\d+),/)[1]);
    this.gateway = { address: `127.0.0.1:${this.port}` };
  }

  // The address of a panel's device, routed through the gateway: its network and its MAC (the
  // device instance in 3 octets).
  device(name) {
    const instance = this.instances.get(name);
    return { address: `127.0.0.1:${this.port}`, net: NETWORK, adr: [instance >> 16 & 255, instance >> 8 & 255, instance & 255] };
  }

  // The journal's rows of commands, as kelhost history lists them.
  history(address) {
    const listed = spawnSync(KELHOST, ['history', '--journal', this.journal, '--address', address, '--csv']);
    return listed.stdout.toString();
  }
}

// The site and a client for the tests of one describe: started before them, stopped after
// them, serve's stop asked to be clean.
export function siteForTests(setup) {
  const held = { site: null, client: null, clientPort: 0 };
  before(async () => {
    held.site = new BacnetSite(typeof setup === 'function' ? await setup() : setup);
    await held.site.start();
    held.clientPort = await freePort();
    held.client = new Client({ port: held.clientPort, interface: '127.0.0.1', apduTimeout: 4000 });
    const transport = held.client._transport;
    const send = transport.send.bind(transport);
    transport.send = (buffer, offset, receiver) => {
      keepSeed(Buffer.from(buffer.subarray(0, offset)));
      return send(buffer, offset, receiver);
    };
  });
  after(async () => {
    held.client.close();
    const transcript = held.site.transcript();
    assert.equal(await held.site.close(), 0, 'serve did not stop cleanly:\n' + transcript);
  });
  return held;
}
