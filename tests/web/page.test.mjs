// The operators' page in a real browser (Debian's chromium), against serve on panelsim panels.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';
import { USERS, activeRow, eventually, launchBrowser, logIn, siteForTests } from './served_site.mjs';

const SCREENSHOTS = process.env.KELNF_SCREENSHOTS; // a folder: the docs' pictures are taken there

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// A request as the page's own fetch makes it, with the page's cookie; `csrf` false leaves the
// token out.
async function pageRequest(page, path, body, csrf = true) {
  return page.evaluate(async ([path, body, csrf]) => {
    const me = await (await fetch('/api/me')).json();
    const headers = { 'Content-Type': 'application/json' };
    if (csrf) headers['X-CSRF-Token'] = me.csrf;
    const response = await fetch(path, { method: 'POST', headers, body: JSON.stringify(body) });
    return { status: response.status, body: await response.json() };
  }, [path, body, csrf]);
}

// A GET whose path goes to the server exactly as written (a browser would tidy it first).
function rawGet(url, path) {
  const { hostname, port } = new URL(url);
  return new Promise((resolve, reject) => {
    const request = http.request({ hostname, port, path, method: 'GET' }, (response) => {
      response.resume();
      response.on('end', () => resolve(response.statusCode));
    });
    request.on('error', reject);
    request.end();
  });
}

describe('a viewer', () => {
  const site = siteForTests({ panels: [{ name: 'east', commands: ['acknowledge', 'silence', 'reset'] }] });

  test('sees an alarm come in its group with its label, and go when it clears; has no command', async () => {
    const page = await logIn(browser, site.url, USERS.viewer);
    site.panel('east').send('trouble 017 smoke Boiler room');
    site.panel('east').send('alarm 045 smoke Stair 2 level 3');
    const alarm = activeRow(page, 'east', '045', 'alarm');
    await alarm.waitFor();
    assert.match(await alarm.innerText(), /Stair 2 level 3/);
    assert.match(await alarm.innerText(), /NOT acknowledged/);
    await activeRow(page, 'east', '017', 'trouble').waitFor();
    // Fire alarms come before troubles, whatever came first.
    const groups = await page.locator('#active tr[data-group]').evaluateAll((rows) => rows.map((row) => row.dataset.group));
    assert.deepEqual(groups, ['alarm', 'trouble']);
    assert.equal(await page.locator('#panels tr[data-panel="east"] td').nth(1).innerText(), '1');
    if (SCREENSHOTS) await page.screenshot({ path: `${SCREENSHOTS}/web-viewer.png`, fullPage: true });

    assert.equal(await page.locator('button.command').count(), 0);
    const forged = await pageRequest(page, '/api/command', { panel: 'east', command: 'acknowledge' });
    assert.equal(forged.status, 403);
    assert.deepEqual(site.commands('east'), []);

    site.panel('east').send('clear-alarm 045 smoke Stair 2 level 3');
    await alarm.waitFor({ state: 'detached' });
    await page.context().close();
  });

  test('a request without the page\'s token is refused, and so is a path outside the page\'s folder', async () => {
    const page = await logIn(browser, site.url, USERS.viewer);
    const tokenless = await pageRequest(page, '/api/logout', {}, false);
    assert.equal(tokenless.status, 403);
    assert.equal((await page.request.get(site.url + '/api/me')).status(), 200, 'the session still stands');
    for (const path of ['/../../etc/passwd', '/%2e%2e/%2e%2e/etc/passwd', '/..%2f..%2fetc%2fpasswd', '//etc/passwd',
      '/page.css/../../../etc/passwd'])
      assert.equal(await rawGet(site.url, path), 404, path);
    await page.context().close();
  });
});

describe('an operator', () => {
  const site = siteForTests({ panels: [{ name: 'east', commands: ['acknowledge', 'silence', 'reset'] }, { name: 'west' }] });

  test('acknowledges: the panel hears ~L, the row turns acknowledged when the panel says so, the journal names the user', async () => {
    const page = await logIn(browser, site.url, USERS.operator);
    site.panel('east').send('alarm 045 smoke Stair 2 level 3');
    const alarm = activeRow(page, 'east', '045', 'alarm');
    await alarm.waitFor();
    // Only what the site's file allows: west has no command.
    assert.equal(await page.locator('#panels tr[data-panel="west"] button').count(), 0);
    await page.getByRole('button', { name: 'Acknowledge panel east' }).click();
    assert.ok(await eventually(() => site.commands('east').includes('~L')), site.transcript());
    site.panel('east').send('ack-alarm 045 smoke Stair 2 level 3');
    await eventually(async () => /acknowledged/.test(await alarm.locator('td.ack').innerText()) &&
      !/NOT/.test(await alarm.locator('td.ack').innerText()));
    assert.equal(await alarm.locator('td.ack').innerText(), 'acknowledged');
    if (SCREENSHOTS) await page.screenshot({ path: `${SCREENSHOTS}/web-operator.png`, fullPage: true });

    const history = await page.request.get(site.url + '/api/history?address=!A');
    const rows = (await history.json()).rows;
    assert.ok(rows.some((row) => /^web alice@127\.0\.0\.1$/.test(row[8])), JSON.stringify(rows));
    await page.context().close();
  });

  test('a reset asks first, and nothing is sent when the operator says no', async () => {
    const page = await logIn(browser, site.url, USERS.operator);
    const before = site.commands('east').length;
    await page.getByRole('button', { name: 'Reset panel east' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    if (SCREENSHOTS) await page.screenshot({ path: `${SCREENSHOTS}/web-reset.png` });
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await page.getByRole('button', { name: 'Reset panel east' }).click();
    await dialog.getByRole('button', { name: 'Reset' }).click();
    assert.ok(await eventually(() => site.commands('east').slice(before).includes('~N')), site.transcript());
    assert.deepEqual(site.commands('east').slice(before), ['~N']);
    await page.context().close();
  });

  test('searches the history, and downloads what it found as CSV', async () => {
    site.panel('west').send('trouble T05 Charger');
    site.panel('west').send('alarm 101 smoke Kitchen, "east" wing');
    const page = await logIn(browser, site.url, USERS.operator);
    await activeRow(page, 'west', '101', 'alarm').waitFor();
    await page.getByRole('link', { name: 'History' }).click();
    await page.getByRole('textbox', { name: 'Panel', exact: true }).fill('west');
    await page.getByRole('textbox', { name: 'Words', exact: true }).fill('kitchen');
    await page.getByRole('button', { name: 'Search' }).click();
    await eventually(async () => (await page.locator('#history tbody tr').count()) === 1);
    assert.match(await page.locator('#history tbody tr').innerText(), /alarm 101 Kitchen, "east" wing/);
    if (SCREENSHOTS) await page.screenshot({ path: `${SCREENSHOTS}/web-history.png`, fullPage: true });
    const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('link', { name: 'Download CSV' }).click()]);
    const csv = readFileSync(await download.path(), 'utf8').trim().split('\n');
    assert.equal(csv.length, 2, csv.join('\n'));
    assert.match(csv[0], /^id,time,port,kind,address/);
    assert.match(csv[1], /,101,.*"alarm 101 Kitchen, ""east"" wing"/);
    await page.context().close();
  });
});

describe('the link and a restart', () => {
  const site = siteForTests({ panels: [{ name: 'east', watchdog: 1 }] });

  test('a silent link shows the banner; words from before a restart show as restored until confirmed', async () => {
    site.panel('east').send('alarm 045 smoke Stair 2 level 3');
    let page = await logIn(browser, site.url, USERS.viewer);
    await activeRow(page, 'east', '045', 'alarm').waitFor();
    await page.context().close();
    assert.equal((await site.stopServe()).code, 0, site.transcript());
    await site.start();

    page = await logIn(browser, site.url, USERS.viewer);
    const alarm = activeRow(page, 'east', '045', 'alarm');
    await alarm.waitFor();
    assert.match(await alarm.innerText(), /\(restored\)/);
    assert.match(await alarm.innerText(), /Stair 2 level 3/);
    await page.getByText('1 word restored from before a restart').waitFor();

    await site.panel('east').stop();
    await page.getByText('Panel east: link SILENT').waitFor({ timeout: 20000 });
    if (SCREENSHOTS) await page.screenshot({ path: `${SCREENSHOTS}/web-silent.png`, fullPage: true });
    await page.context().close();
  });
});

describe('logging in', () => {
  const site = siteForTests({ panels: [{ name: 'east' }] });

  test('wrong passwords slow further attempts, the right one included', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(site.url + '/');
    assert.match(page.url(), /\/login\.html$/);
    if (SCREENSHOTS) await page.screenshot({ path: `${SCREENSHOTS}/web-login.png` });
    const message = page.locator('#login-message');
    await page.getByLabel('Name').fill(USERS.operator.name);
    await page.getByLabel('Password').fill('not-the-password');
    await page.getByRole('button', { name: 'Log in' }).click();
    await eventually(async () => /wrong name or password/.test(await message.innerText()));
    // Five failures in all: the first three at once, each next after the wait the last one set;
    // a try within the wait is refused unchecked.
    let failures = 1;
    let refused = 0;
    while (failures < 5) {
      const answer = await page.evaluate(async (name) => {
        const response = await fetch('/api/login', { method: 'POST', headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ name, password: 'not-the-password' }) });
        return { status: response.status, body: await response.json() };
      }, USERS.operator.name);
      if (answer.status === 401) {
        ++failures;
        continue;
      }
      assert.equal(answer.status, 429, JSON.stringify(answer));
      ++refused;
      await new Promise((resolve) => setTimeout(resolve, answer.body.retry * 1000));
    }
    assert.ok(refused >= 1, 'the fourth and fifth tries waited');
    // The fifth failure set a wait of 4 s: the right password now is refused all the same.
    await page.getByLabel('Name').fill(USERS.operator.name);
    await page.getByLabel('Password').fill(USERS.operator.password);
    await page.getByRole('button', { name: 'Log in' }).click();
    await eventually(async () => /too many failed logins: try again in \d+ s/.test(await message.innerText()));
    assert.match(await message.innerText(), /too many failed logins/);
    assert.match(page.url(), /\/login\.html$/);
    await context.close();
  });
});

describe('accessibility', () => {
  const site = siteForTests({ panels: [{ name: 'east', commands: ['acknowledge', 'silence', 'reset'] }, { name: 'west' }] });

  // axe-core's serious and critical findings on the page as it stands. (Its script is put in the
  // page from outside, which the page's own policy would refuse: the check's context lets it.)
  async function findings(page) {
    await page.addScriptTag({ path: new URL('./node_modules/axe-core/axe.min.js', import.meta.url).pathname });
    const result = await page.evaluate(() => window.axe.run(document));
    return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).join(', ')})`);
  }

  test('the login, the site with every group of row, the reset question and the history have no serious finding', async () => {
    const context = await browser.newContext({ bypassCSP: true });
    const login = await context.newPage();
    await login.goto(site.url + '/login.html');
    assert.deepEqual(await findings(login), []);
    await context.close();

    site.panel('east').send('alarm 045 smoke Stair 2 level 3');
    site.panel('east').send('ack-alarm 046 smoke Stair 3');
    site.panel('east').send('status 047 smoke Plant room');
    site.panel('west').send('trouble T05 Charger');
    site.panel('west').send('trouble 017 monitor Boiler room');
    const page = await logIn(browser, site.url, USERS.operator, { bypassCSP: true });
    await activeRow(page, 'west', 'T05', 'trouble').waitFor();
    await activeRow(page, 'east', '045', 'alarm').waitFor();
    assert.deepEqual(await findings(page), []);
    await page.getByRole('button', { name: 'Reset panel east' }).click();
    await page.getByRole('dialog').waitFor();
    assert.deepEqual(await findings(page), []);
    await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
    await page.getByRole('link', { name: 'History' }).click();
    await page.getByRole('button', { name: 'Search' }).click();
    await page.locator('#history tbody tr').first().waitFor();
    assert.deepEqual(await findings(page), []);
    await page.setViewportSize({ width: 390, height: 800 });
    await page.getByRole('link', { name: 'Now' }).click();
    if (SCREENSHOTS) await page.screenshot({ path: `${SCREENSHOTS}/web-phone.png`, fullPage: true });
    assert.deepEqual(await findings(page), []);
    await page.context().close();
  });
});
