#!/usr/bin/env node
// The web console in a real browser (Debian's chromium driven by playwright-core)
// against a virtual unit: the browser runs as the launcher's command inside the
// unit's namespaces and talks to https://127.0.0.1 only. The steps run in order
// on one unit; the first that fails ends the run with its name.
//
// usage: console_e2e_test.mjs --txsim TXSIM --modules NODE_MODULES --src SOURCE_DIR
//                             --shots DIR [--txweb TXWEB]
// Exit 77 (skipped) when chromium or playwright-core is not installed.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';
import {
  ORIGIN,
  SKIP,
  args,
  chromiumOptions,
  gotoAgain,
  loadChromium,
  portOpen,
  runUnit,
  skipWithoutBrowser,
  sleep,
  sockRequest,
  unitApi,
  waitFor,
} from '../../support/web_unit.mjs';

const RUN_S = 280; // the whole run, unit start to stop

const opt = args();
if (opt.inner) await inner();
else await outer();

// ---- outside the unit: checks, the unit's directory, the launcher -------------

async function outer() {
  skipWithoutBrowser(opt.modules, console.log);
  // The command runs in the unit's directory: paths made absolute first.
  for (const k of ['txsim', 'txweb', 'modules', 'src', 'shots']) if (typeof opt[k] === 'string') opt[k] = path.resolve(opt[k]);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'txweb-e2e-'));
  fs.mkdirSync(opt.shots, { recursive: true });
  for (const f of fs.readdirSync(opt.shots)) if (f.endsWith('.png')) fs.rmSync(path.join(opt.shots, f));
  const me = fileURLToPath(import.meta.url);
  const argv = ['--headless', '--dir', dir, '--', process.execPath, me, '--inner', '--modules', opt.modules, '--src', opt.src, '--shots', opt.shots];
  if (opt.txweb) argv.push('--txweb', opt.txweb);
  const code = await runUnit(opt.txsim, argv, 'inherit', RUN_S, () => console.log('FAIL: the run took over ' + RUN_S + ' s'));
  if (code !== 0) {
    for (const f of ['console.log', 'txweb.log', 'txweb-test.log']) {
      const p = path.join(dir, f);
      if (fs.existsSync(p)) {
        const t = fs.readFileSync(p, 'utf8').split('\n').slice(-40).join('\n');
        console.log('---- last lines of ' + f + '\n' + t);
      }
    }
    console.log('unit directory kept: ' + dir);
  } else {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  process.exit(code === SKIP ? 1 : code);
}

// ---- inside the unit ---------------------------------------------------------

// A request without the browser: no cookie. {status, body} or {error}.
function plainRequest(method, p, headers, body) {
  return new Promise((resolve) => {
    const req = https.request(ORIGIN + p, { method, headers: headers || {}, rejectUnauthorized: false, timeout: 10000 }, (res) => {
      let d = '';
      res.on('data', (c) => (d += c));
      res.on('end', () => resolve({ status: res.statusCode, body: d }));
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', (e) => resolve({ error: e.message }));
    req.end(body);
  });
}

async function inner() {
  const DIR = process.env.TXSIM_DIR;
  const api = unitApi(DIR);
  const board = (line) => sockRequest(path.join(DIR, 'board.sock'), line);
  const wifi = (line) => sockRequest(path.join(DIR, 'wifi.sock'), line);
  const reboots = () => {
    try {
      return Number(fs.readFileSync(path.join(DIR, 'reboots'), 'utf8').trim()) || 0;
    } catch (e) {
      return 0;
    }
  };
  const shot = (page, name) => page.screenshot({ path: path.join(opt.shots, name + '.png'), fullPage: true });

  let txweb = null;
  let browser = null;
  let step = 'start';
  const done = [];
  const run = async (name, fn) => {
    step = name;
    const t0 = Date.now();
    await fn();
    done.push(name);
    console.log('step ' + name + ': ok (' + (Date.now() - t0) + ' ms)');
  };

  try {
    await run('unit_up', async () => {
      await waitFor(() => api('status').then((a) => a.ok), 30000, 'the daemon answers its API');
      // txweb is started by the unit; a launcher that does not start it gets
      // one from here (it then lives through the power cycles).
      if (!(await waitFor(() => portOpen(443), 15000, 'txweb listens').catch(() => false))) {
        if (!opt.txweb) throw new Error('nothing listens on port 443');
        txweb = spawn(opt.txweb, ['--dir', DIR], { stdio: ['ignore', fs.openSync(path.join(DIR, 'txweb-test.log'), 'a'), fs.openSync(path.join(DIR, 'txweb-test.log'), 'a')] });
        await waitFor(() => portOpen(443), 20000, 'txweb (started by the test) listens');
      }
    });

    step = 'browser_start';
    const chromium = await loadChromium(opt.modules);
    const profile = fs.mkdtempSync(path.join(DIR, 'chromium-'));
    // A fresh profile (--user-data-dir) for this run.
    browser = await chromium.launchPersistentContext(profile, {
      ...chromiumOptions(profile),
      ignoreHTTPSErrors: true,
      viewport: { width: 1100, height: 820 },
    });
    browser.setDefaultTimeout(15000);
    const page = browser.pages()[0] || (await browser.newPage());
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(e.message));
    // The page keeps to the server's Content Security Policy.
    page.on('console', (m) => {
      if (m.type() === 'error' && /Content Security Policy/i.test(m.text())) pageErrors.push(m.text());
    });
    const visible = (sel) => page.waitForSelector(sel, { state: 'visible' });
    const goto = (url) => gotoAgain(page, url);
    const text = (sel) => page.textContent(sel);

    let PASSWORD = 'correct horse 42';

    // Fills and submits a form until target shows (a rate limiter may hold a
    // try back for a while; a slow password hash may take a moment).
    const submitUntil = (fill, button, target, ms, what) =>
      waitFor(async () => {
        if (await page.isVisible(target)) return true;
        await fill();
        await page.click(button);
        return page.waitForSelector(target, { state: 'visible', timeout: 4000 }).then(() => true, () => false);
      }, ms, what);
    const logIn = () =>
      submitUntil(() => page.fill('#login-password', PASSWORD), '#login-form button[type=submit]', '#view-app', 30000, 'the console after the right password');

    await run('first_visit_asks_for_code', async () => {
      // The first load may lose a script to the lab network still changing:
      // loaded again then.
      await waitFor(async () => {
        await goto(ORIGIN + '/');
        return page.waitForSelector('#view-setup', { state: 'visible', timeout: 8000 }).then(() => true, () => false);
      }, 30000, 'the setup page');
      await visible('#setup-code');
      await shot(page, 'setup');
    });

    await run('wrong_code_refused', async () => {
      const code = (await api('web-code')).code;
      if (!/^[0-9]{6}$/.test(code)) throw new Error('web-code gave ' + code);
      const wrong = String((Number(code) + 1) % 1000000).padStart(6, '0');
      await page.fill('#setup-code', wrong);
      await page.fill('#setup-password', PASSWORD);
      await page.fill('#setup-repeat', PASSWORD);
      await page.click('#setup-form button[type=submit]');
      await waitFor(() => text('#setup-error'), 10000, 'the refusal of a wrong code');
      if (!(await page.isVisible('#view-setup'))) throw new Error('a wrong code left the setup page');
      const s = await page.evaluate(() => fetch('/api/v1/session').then((r) => r.json()));
      if (s.state !== 'setup') throw new Error('after a wrong code the session is ' + JSON.stringify(s));
    });

    await run('setup_with_code', async () => {
      // A code refused once may still be the valid one; ask again either way.
      const code = (await api('web-code')).code;
      await submitUntil(
        async () => {
          await page.fill('#setup-code', code);
          await page.fill('#setup-password', PASSWORD);
          await page.fill('#setup-repeat', PASSWORD);
        },
        '#setup-form button[type=submit]',
        '#view-app',
        30000,
        'the console after the code',
      );
    });

    await run('wrong_password_refused', async () => {
      await page.click('#logout');
      await visible('#view-login');
      await page.fill('#login-password', 'not the password');
      await page.click('#login-form button[type=submit]');
      await waitFor(() => text('#login-error'), 10000, 'the refusal of a wrong password');
      if (await page.isVisible('#view-app')) throw new Error('a wrong password opened the console');
    });

    await run('log_in', async () => {
      await logIn();
    });

    const lcdMatches = () =>
      waitFor(async () => {
        const b = await board('lcd');
        const p = await page.getAttribute('#lcd', 'data-codes');
        return p && JSON.stringify(b.codes) === p ? b : null;
      }, 8000, 'the LCD on the page as board.sock lcd');

    // The dots drawn on the page's LCD, 2 x 16 cells of 8 rows of 5 bits, read
    // back from the canvas (a dot is on when it is light).
    const drawnDots = () =>
      page.evaluate(() => {
        const cv = document.getElementById('lcd');
        const g = JSON.parse(cv.dataset.geometry);
        const img = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height);
        const lit = (x, y) => img.data[(y * cv.width + x) * 4 + 1] > 200;
        const out = [];
        for (let row = 0; row < 2; row++)
          for (let col = 0; col < 16; col++) {
            const cell = [];
            for (let y = 0; y < 8; y++) {
              let bits = 0;
              for (let x = 0; x < 5; x++) {
                const px = g.ox + col * g.cellW + x * g.pitch + (g.dot >> 1);
                const py = g.oy + row * g.cellH + y * g.pitch + (g.dot >> 1);
                if (lit(px, py)) bits |= 16 >> x;
              }
              cell.push(bits);
            }
            out.push(cell);
          }
        return { codes: JSON.parse(cv.dataset.codes), cells: out };
      });
    // What the glass shows for a code: the daemon's own 5x7 font
    // (src/hw/lcd_driver.cpp), the user characters as the unit loaded them,
    // the full block.
    const font = (() => {
      const src = fs.readFileSync(path.join(opt.src, 'src', 'hw', 'lcd_driver.cpp'), 'utf8');
      const body = src.slice(src.indexOf('kFont5x7[96][7] = {'));
      const rows = [...body.slice(body.indexOf('{') + 1, body.indexOf('};')).matchAll(/\{([^{}]*)\}/g)].map((m) => m[1].split(',').filter((x) => x.trim()).map((x) => Number(x.trim())));
      if (rows.length !== 96) throw new Error('font table not found: ' + rows.length + ' rows');
      return rows;
    })();
    const expectedDots = (code, glyphs) => {
      if (code < 16) return glyphs[code & 7] ? glyphs[code & 7].map((r) => r & 31) : null;
      if (code === 255) return [31, 31, 31, 31, 31, 31, 31, 31];
      if (code >= 0x20 && code <= 0x7f) return font[code - 0x20].concat([0]);
      return null;
    };

    await run('lcd_matches_board', async () => {
      await goto(ORIGIN + '/#panel');
      await visible('#lcd');
      await lcdMatches();
      // The dots as drawn, against the font and the unit's user characters.
      await waitFor(async () => {
        const glyphs = (await api('lcd')).glyphs;
        const d = await drawnDots();
        for (let i = 0; i < 32; i++) {
          const want = expectedDots(d.codes[i >> 4][i & 15], glyphs);
          if (want && JSON.stringify(want) !== JSON.stringify(d.cells[i])) return null;
        }
        return true;
      }, 8000, 'the LCD dots as the font and the user characters give them');
      await shot(page, 'front-panel');
    });

    await run('down_opens_top_menu', async () => {
      await page.click('button[data-button=down]');
      const b = await waitFor(async () => {
        const l = await board('lcd');
        return l.rows.join('|').includes('Wireless setup') ? l : null;
      }, 8000, 'the top menu on the board');
      await lcdMatches();
      const rows = JSON.parse(await page.getAttribute('#lcd', 'data-rows'));
      if (!rows.join('|').includes('Wireless setup')) throw new Error('page rows ' + rows + ', board ' + b.rows);
      await shot(page, 'front-panel-menu');
      // Keys on the page work the same: Esc leaves the menu.
      await page.keyboard.press('Escape');
      await waitFor(async () => !(await board('lcd')).rows.join('|').includes('Wireless setup'), 8000, 'Esc leaves the menu');
      await board('home');
    });

    await run('bitrate_form_reaches_codec_and_settings', async () => {
      const logBefore = fs.readFileSync(path.join(DIR, 'codec.log'), 'utf8').length;
      const settingsBefore = fs.readFileSync(path.join(DIR, 'sysconfig'));
      await goto(ORIGIN + '/#settings');
      await visible('#set-bitrate');
      await sleep(500);
      if (!settingsBefore.equals(fs.readFileSync(path.join(DIR, 'sysconfig')))) throw new Error('loading the settings page changed the settings file');
      await page.selectOption('#set-bitrate', '10');
      await page.click('form[data-name=bitrate] button[type=submit]');
      await waitFor(async () => (await text('#msg-bitrate')).includes('stored: 10'), 10000, 'the form says stored');
      await waitFor(() => /SetEncodeBitRate.*bitrate=2\b/.test(fs.readFileSync(path.join(DIR, 'codec.log'), 'utf8').slice(logBefore)), 8000, 'bit rate code 2 in codec.log');
      // The video record starts at byte 204; the bit rate is its third u16.
      await waitFor(() => fs.readFileSync(path.join(DIR, 'sysconfig')).readUInt16LE(208) === 2, 8000, 'bit rate code 2 in the settings file');
    });

    await run('refusal_shown_at_field', async () => {
      await page.fill('#set-passphrase', 'short');
      await page.click('form[data-name=passphrase] button[type=submit]');
      await waitFor(async () => (await text('#msg-passphrase')).includes('Invalid passwd'), 10000, 'the refusal next to the field');
      if ((await page.getAttribute('#set-passphrase', 'aria-invalid')) !== 'true') throw new Error('field not marked');
      const g = await api('get', 'passphrase');
      if (g.value === 'short') throw new Error('a refused value was stored');
      await shot(page, 'settings-refused');
    });

    await run('signal_on_chart_within_3s', async () => {
      await goto(ORIGIN + '/#link');
      await visible('#chart-signal');
      await waitFor(async () => (await page.getAttribute('#chart-signal', 'data-last-bars')) !== '', 8000, 'a live point on the chart');
      // A unit where nothing changes is still live: its values are not stale.
      await sleep(4500);
      if (await page.isVisible('#link .stale-tag')) throw new Error('a quiet unit shown as stale: ' + (await text('#now-age')));
      const before = await page.getAttribute('#chart-signal', 'data-last-bars');
      const t0 = Date.now();
      await wifi('signal 20');
      // When the unit itself had it, for the message.
      let unitMs = null;
      // The unit reads its module every 2 s (a cycle takes up to about 4 s
      // here); the console's part, from the unit's status to the chart, is
      // what must stay within 3 s.
      const unitWatch = waitFor(async () => (await api('status')).module.bars === 2 && (unitMs = Date.now() - t0), 12000, 'two bars in the unit');
      const got = await waitFor(async () => {
        const b = await page.getAttribute('#chart-signal', 'data-last-bars');
        return b === '2' ? b : null;
      }, 12000, 'two bars (signal 20) on the chart, before ' + before);
      const took = Date.now() - t0;
      await unitWatch;
      console.log('  signal 20: in the unit after ' + unitMs + ' ms, on the chart after ' + took + ' ms');
      if (took - unitMs > 3000) throw new Error('signal 20 reached the chart ' + (took - unitMs) + ' ms after the unit had it');
      if ((await page.textContent('#now-bars')) !== got) throw new Error('current bars ' + (await page.textContent('#now-bars')));
      if (await page.isVisible('#link .stale-tag')) throw new Error('live values shown as stale');
      await shot(page, 'link-quality');
    });

    await run('status_and_journal', async () => {
      await goto(ORIGIN + '/#status');
      await waitFor(() => page.$('#status-groups dd'), 8000, 'the status page');
      await shot(page, 'status');
      await goto(ORIGIN + '/#journal');
      await waitFor(async () => (await page.$$('#events tbody tr')).length > 0, 8000, 'journal rows');
      const rows = await page.$$eval('#events tbody tr td:nth-child(4)', (t) => t.map((x) => x.textContent));
      if (!rows.includes('unit_started')) throw new Error('journal without unit_started: ' + rows);
      await page.uncheck('input.sev[value=info]');
      const sev = await page.$$eval('#events tbody tr td:nth-child(3)', (t) => t.map((x) => x.textContent));
      if (sev.includes('info')) throw new Error('info rows shown with info unchecked');
      await page.check('input.sev[value=info]');
      const [dl] = await Promise.all([page.waitForEvent('download'), page.click('#csv')]);
      const csv = fs.readFileSync(await dl.path(), 'utf8');
      if (!csv.startsWith('seq,boot,') || !/,unit_started,/.test(csv)) throw new Error('CSV: ' + csv.slice(0, 200));
      await shot(page, 'journal');
    });

    await run('refused_requests', async () => {
      // A POST without the CSRF token, from the page with its session cookie.
      const noCsrf = await page.evaluate(() =>
        fetch('/api/v1/settings', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name: 'bitrate', value: '5' }) }).then((r) => r.status),
      );
      if (noCsrf !== 403) throw new Error('POST without CSRF token: HTTP ' + noCsrf);
      if ((await api('get', 'bitrate')).value !== '10') throw new Error('the refused POST changed the bit rate');
      // No session: reading and changing are both refused.
      for (const [m, p, body] of [
        ['GET', '/api/v1/status'],
        ['GET', '/api/v1/settings'],
        ['POST', '/api/v1/press', '{"button":"down"}'],
        ['POST', '/api/v1/settings', '{"name":"bitrate","value":"5"}'],
      ]) {
        const r = await plainRequest(m, p, { 'Content-Type': 'application/json', 'X-CSRF-Token': 'x' }, body);
        if (r.status !== 401 && r.status !== 403) throw new Error(m + ' ' + p + ' without a session: ' + JSON.stringify(r));
      }
      // A 10 MB header: refused or cut, and the server goes on.
      const big = await new Promise((resolve) => {
        const s = tls.connect({ host: '127.0.0.1', port: 443, rejectUnauthorized: false });
        let got = '';
        const t = setTimeout(() => {
          s.destroy();
          resolve('timeout');
        }, 20000);
        s.on('secureConnect', () => {
          s.write('GET /api/v1/session HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: ');
          const chunk = 'a'.repeat(1 << 20);
          for (let i = 0; i < 10; i++) s.write(chunk);
          s.write('\r\n\r\n');
        });
        s.on('data', (d) => (got += d));
        s.on('error', () => {});
        s.on('close', () => {
          clearTimeout(t);
          resolve(got.split('\r\n')[0] || 'closed');
        });
      });
      if (/^HTTP\/1\.[01] 2/.test(big) || big === 'timeout') throw new Error('10 MB header: ' + big);
      const after = await plainRequest('GET', '/api/v1/session');
      if (after.status !== 200) throw new Error('txweb after the big header: ' + JSON.stringify(after));
      if ((await api('get', 'bitrate')).value !== '10') throw new Error('bit rate changed by a refused request');
    });

    await run('access_page', async () => {
      await page.click('#nav a[href="#access"]');
      // A metrics token: shown once, then good for the read-only status.
      await page.click('#token-new');
      await waitFor(async () => (await page.isVisible('#token-out')) && (await text('#token')), 10000, 'the new token');
      const token = await text('#token');
      const withToken = await plainRequest('GET', '/api/v1/status', { Authorization: 'Bearer ' + token });
      if (withToken.status !== 200 || JSON.parse(withToken.body).ok !== true) throw new Error('status with the token: ' + JSON.stringify(withToken).slice(0, 200));
      const badToken = await plainRequest('GET', '/api/v1/status', { Authorization: 'Bearer ' + token.replace(/.$/, (c) => (c === '0' ? '1' : '0')) });
      if (badToken.status === 200) throw new Error('status with a wrong token answered');
      // The password: the current one is needed.
      const next = 'battery staple 43';
      await page.fill('#pw-current', 'not the password');
      await page.fill('#pw-new', next);
      await page.fill('#pw-repeat', next);
      await page.click('#pw-form button[type=submit]');
      await waitFor(async () => (await page.getAttribute('#pw-result', 'class')) === 'error' && (await text('#pw-result')), 10000, 'a wrong current password refused');
      await waitFor(async () => {
        if ((await text('#pw-result')) === 'Password changed.') return true;
        await page.fill('#pw-current', PASSWORD);
        await page.fill('#pw-new', next);
        await page.fill('#pw-repeat', next);
        await page.click('#pw-form button[type=submit]');
        await sleep(1500);
        return (await text('#pw-result')) === 'Password changed.';
      }, 30000, 'the password changed');
      PASSWORD = next;
    });

    const makeFiles = (flag, sub) => {
      execFileSync('python3', [path.join(opt.src, 'sim', 'make-update-files'), DIR].concat(flag ? [flag] : []), { timeout: 30000 });
      const out = path.join(DIR, sub);
      fs.mkdirSync(out, { recursive: true });
      const files = {};
      for (const [k, n] of [['kernel', 'uImage_DM810X_BCH_120_DVR'], ['archive', 'ti810x_update_tx.tar.gz']]) {
        const from = path.join(DIR, 'root', 'tmp', n);
        if (!fs.existsSync(from)) continue;
        files[k] = path.join(out, n);
        fs.renameSync(from, files[k]);
      }
      return files;
    };

    await run('corrupt_update_fails', async () => {
      const files = makeFiles('--corrupt-kernel', 'fw-corrupt');
      const cycles = reboots();
      await goto(ORIGIN + '/#firmware');
      await visible('#fw-kernel');
      await page.setInputFiles('#fw-kernel', files.kernel);
      if (files.archive) await page.setInputFiles('#fw-archive', files.archive);
      await page.click('#fw-start');
      await waitFor(async () => (await text('#fw-result')).startsWith('Update failed'), 60000, 'the failure of a corrupt kernel');
      await shot(page, 'firmware-failed');
      await sleep(1000);
      if (reboots() !== cycles) throw new Error('a corrupt update power-cycled the unit');
      if (!(await api('status')).ok) throw new Error('the unit is not up after a corrupt update');
    });

    await run('kernel_in_chunks', async () => {
      // A kernel image of several upload pieces (256 KiB each, the last one
      // short), written byte for byte: kernel only, so the unit stays up.
      const data = Buffer.alloc(700 * 1024 + 123);
      for (let i = 0; i < data.length; i++) data[i] = (i * 131 + (i >> 9)) & 0xff;
      const head = Buffer.alloc(64);
      const fill = (hcrc) => {
        head.writeUInt32BE(0x27051956, 0);
        head.writeUInt32BE(hcrc, 4);
        head.writeUInt32BE(Math.floor(Date.now() / 1000), 8);
        head.writeUInt32BE(data.length, 12);
        head.writeUInt32BE(0x80008000, 16);
        head.writeUInt32BE(0x80008000, 20);
        head.writeUInt32BE(zlib.crc32(data) >>> 0, 24);
        head.writeUInt8(5, 28); // Linux
        head.writeUInt8(2, 29); // ARM
        head.writeUInt8(2, 30); // kernel
        head.writeUInt8(0, 31); // not compressed
        head.write('Linux chunked upload', 32, 'latin1');
      };
      fill(0);
      fill(zlib.crc32(head) >>> 0);
      const image = Buffer.concat([head, data]);
      const file = path.join(DIR, 'fw-chunks', 'uImage_DM810X_BCH_120_DVR');
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, image);
      const cycles = reboots();
      await goto(ORIGIN + '/#firmware');
      await page.setInputFiles('#fw-kernel', file);
      await page.setInputFiles('#fw-archive', []);
      await page.click('#fw-start');
      await waitFor(async () => (await text('#fw-result')) !== '', 60000, 'the result of a kernel-only update');
      const r = await text('#fw-result');
      if (!r.startsWith('Kernel written')) throw new Error('kernel-only update: ' + r);
      if ((await page.getAttribute('#fw-kernel-progress', 'value')) !== String(image.length)) throw new Error('progress not at the end');
      const mtd = fs.readFileSync(path.join(DIR, 'root', 'dev', 'mtd4'));
      if (!mtd.subarray(0, image.length).equals(image)) throw new Error('the partition does not hold the image as sent');
      if (reboots() !== cycles) throw new Error('a kernel-only update power-cycled the unit');
    });

    await run('update_power_cycles', async () => {
      await board('home');
      const files = makeFiles(null, 'fw-good');
      const cycles = reboots();
      await goto(ORIGIN + '/#firmware');
      await page.setInputFiles('#fw-kernel', files.kernel);
      await page.setInputFiles('#fw-archive', files.archive);
      await page.click('#fw-start');
      await waitFor(() => reboots() > cycles, 90000, 'the power cycle after the update');
      await waitFor(async () => (await text('#fw-result')) !== '', 30000, 'the update result on the page');
      const r = await text('#fw-result');
      if (r.startsWith('Update failed')) throw new Error('update: ' + r);
      if (!fs.existsSync(path.join(DIR, 'root', 'opt', 'dvr_rdk'))) throw new Error('the archive was not unpacked');
    });

    await run('reconnects_after_power_cycle', async () => {
      // No reload: the page finds the unit again by itself, live (or at its
      // login, when the restart ended the session).
      const cycleAt = Math.floor(Date.now() / 1000);
      let bannerSeen = false;
      await waitFor(async () => {
        if (await page.isVisible('#banner')) {
          if (!bannerSeen) await shot(page, 'reconnecting');
          bannerSeen = true;
          return false;
        }
        if (await page.isVisible('#view-login')) return true;
        const t = Number((await page.getAttribute('#chart-signal', 'data-last-t')) || 0);
        return (await page.isVisible('#view-app')) && t > cycleAt;
      }, 90000, 'the page back after the power cycle');
      console.log('  banner seen while the unit was away: ' + bannerSeen);
      if (await page.isVisible('#view-login')) await logIn();
      await waitFor(() => api('status').then((a) => a.ok), 30000, 'the daemon back');
      await page.click('#nav a[href="#panel"]');
      await lcdMatches();
      await shot(page, 'front-panel-after-power-cycle');
    });

    if (pageErrors.length) throw new Error('errors in the page: ' + pageErrors.join('; '));
    step = 'end';
  } catch (e) {
    console.log('FAIL in step ' + step + ': ' + (e && e.stack ? e.stack : e));
    console.log('steps done: ' + done.join(', '));
    if (browser) {
      try {
        const p = browser.pages()[0];
        if (p) await p.screenshot({ path: path.join(opt.shots, 'failed-' + step + '.png'), fullPage: true });
      } catch (e2) {}
    }
    process.exitCode = 1;
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (txweb) txweb.kill('SIGTERM');
  }
}
