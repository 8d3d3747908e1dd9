// kelhost serve with its operators' page, on panels played by panelsim, as a user runs them: a
// site's file and users file in a folder of their own, each panel a panelsim reading its steps
// from its stdin, serve started (and stopped, and started again over the same journal), and
// Debian's chromium driven by playwright-core.
import { spawnSync } from 'node:child_process';
import { appendFileSync, writeFileSync } from 'node:fs';
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';
import { Program, eventually } from '../node/program.mjs';
import { PanelSite } from '../node/panel_site.mjs';

export { Program, eventually };

export const KELHOST = process.env.KELHOST_PATH;
export const PANELSIM = process.env.PANELSIM_PATH;
export const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';

export const USERS = {
  viewer: { name: 'desk', password: 'viewer-secret-1', role: 'viewer' },
  operator: { name: 'alice', password: 'operator-secret-1', role: 'operator' },
};

export class ServedSite extends PanelSite {
  // `panels`: [{name, commands: ['acknowledge', ...], watchdog: seconds}]
  constructor({ panels, web = '' }) {
    super('kelnf-web-');
    this.journal = path.join(this.folder, 'journal.db');
    this.usersFile = path.join(this.folder, 'users');
    for (const user of Object.values(USERS)) {
      const made = spawnSync(KELHOST, ['web-user', 'add', this.usersFile, user.name, '--role', user.role],
        { input: user.password + '\n' });
      if (made.status !== 0) throw new Error('web-user add: ' + made.stderr);
    }
    this.config = path.join(this.folder, 'site.toml');
    writeFileSync(this.config, `[site]
name = "campus"
modbus = "127.0.0.1:0"
journal = "${this.journal}"

${this.panelTables(panels)}
[web]
listen = "127.0.0.1:0"
users_file = "${this.usersFile}"
page_folder = "${process.env.KELNF_PAGE_FOLDER}"
${web}`);
    for (const panel of panels) this.startPanel(panel.name);
  }

  // More keys of [web], the file's last table, before serve starts.
  addWeb(keys) {
    appendFileSync(this.config, keys);
  }

  // serve; its page's address.
  async start() {
    this.serve = new Program(KELHOST, ['serve', '--config', this.config, '--poll-ms', '50']);
    const line = await this.serve.line(/web: the operators' page on /);
    if (!line) throw new Error('serve did not start its page:\n' + this.serve.lines.join('\n'));
    this.url = line.match(/(https?:\/\/[^ ]+)\/$/)[1];
    return this.url;
  }

  async stopServe() {
    const ended = await this.serve.stop();
    return ended;
  }
}

// The site of the tests of one describe: made and started before them (`prepare` may add to its
// file first), stopped after them, serve's stop asked to be clean. Stands for the site itself.
export function siteForTests(setup, prepare) {
  let site = null;
  before(async () => {
    site = new ServedSite(setup);
    if (prepare) prepare(site);
    await site.start();
  });
  after(async () => {
    const transcript = site.transcript();
    assert.equal(await site.close(), 0, 'serve did not stop cleanly:\n' + transcript);
  });
  return new Proxy({}, {
    get(_, name) {
      const value = site[name];
      return typeof value === 'function' ? value.bind(site) : value;
    },
  });
}

export async function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-dev-shm-usage'] });
}

// A page logged in as `user` on the site at `url`.
export async function logIn(browser, url, user, options = {}) {
  const context = await browser.newContext(options);
  const page = await context.newPage();
  await page.goto(url + '/');
  await page.getByLabel('Name').fill(user.name);
  await page.getByLabel('Password').fill(user.password);
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.waitForURL(url + '/');
  await page.locator('#panels tbody tr').first().waitFor();
  return page;
}

// The active list's row of `address` on `panel`, in `group`.
export function activeRow(page, panel, address, group) {
  return page.locator(`#active tr[data-panel="${panel}"][data-address="${address}"][data-group="${group}"]`);
}
