// A site's folder with its panels played by panelsim, each reading its steps from its stdin,
// and serve once started: what the node tests of serve's outputs stand on.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Program } from './program.mjs';

export class PanelSite {
  constructor(prefix) {
    this.folder = mkdtempSync(path.join(tmpdir(), prefix));
    this.panels = new Map();
  }

  // The [[panel]] tables of `panels` ({name, commands}), each on its panelsim's line; `more`
  // adds a panel's own keys.
  panelTables(panels, more = () => '') {
    return panels.map((panel, i) => `[[panel]]
name = "${panel.name}"
port = "${path.join(this.folder, panel.name)}"
unit_id = ${i + 1}
commands = [${(panel.commands || []).map((c) => `"${c}"`).join(', ')}]
watchdog = ${panel.watchdog || 1}
retry_max = 1
${more(panel)}`).join('\n');
  }

  startPanel(name) {
    const panel = new Program(process.env.PANELSIM_PATH,
      ['-', '--link', path.join(this.folder, name), '--poll-every', '200', '--quiet']);
    this.panels.set(name, panel);
    return panel;
  }

  panel(name) {
    return this.panels.get(name);
  }

  // The commands `name` received, polls' answers left out.
  commands(name) {
    return this.panel(name).lines.filter((line) => /^~[LMN]$/.test(line));
  }

  // Stops everything; serve's exit status, which is 0 when it stopped cleanly (a sanitizer's
  // report makes it other than 0).
  async close() {
    const ended = this.serve ? await this.serve.stop() : { code: 0 };
    for (const panel of this.panels.values()) await panel.stop();
    rmSync(this.folder, { recursive: true, force: true });
    return ended.code;
  }

  transcript() {
    return (this.serve ? this.serve.lines.join('\n') : '') + '\n' +
      [...this.panels.entries()].map(([name, panel]) => `--- ${name}\n` + panel.lines.join('\n')).join('\n');
  }
}
