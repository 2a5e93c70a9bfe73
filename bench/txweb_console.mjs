#!/usr/bin/env node
// Figures of the web console's server (txweb) in a virtual unit, not pass/fail:
//   - txweb's processor use with no client (the unit idle, no page open),
//   - txweb's processor use with five console pages open (logged in, the live
//     stream running, the front panel shown, its LCD read twice a second),
//   - the first page load, cold (a new browser context, empty cache) and warm
//     (the same context again), to the load event and to the first LCD drawn,
//   - the assets, each plain and gzip, and what a first load transfers.
// Debian's chromium driven by playwright-core (tools/txweb's lockfile) runs as
// the command of the unit, so it reaches https://127.0.0.1 of the unit only.
// Processor time is the sum of /proc/PID/task/*/schedstat (ns on a core) over
// txweb's threads; /proc/PID/stat's utime+stime (clock ticks) is given beside.
//
// usage: txweb_console.mjs --txsim TXSIM --modules NODE_MODULES --www WWW_DIR
//                          [--idle SECONDS] [--busy SECONDS] [--loads N]
// Prints table rows (figure | value | goal). Exit 77 without chromium or
// playwright-core.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';
import {
  ORIGIN,
  args,
  chromiumOptions,
  gotoAgain,
  loadChromium,
  portOpen,
  runUnit,
  skipWithoutBrowser,
  sleep,
  unitApi,
  waitFor,
} from '../tests/support/web_unit.mjs';

const opt = args();
const IDLE_S = Math.min(600, Math.max(5, Number(opt.idle || 60)));
const BUSY_S = Math.min(600, Math.max(5, Number(opt.busy || 30)));
const LOADS = Math.min(50, Math.max(3, Number(opt.loads || 9)));
if (opt.inner) await inner();
else await outer();

// ---- outside the unit ----------------------------------------------------------

function assetRows(www) {
  const rows = [];
  let plain = 0;
  let gz = 0;
  const files = fs.readdirSync(www).filter((f) => !f.endsWith('.gz') && fs.statSync(path.join(www, f)).isFile()).sort();
  const parts = [];
  for (const f of files) {
    const p = fs.readFileSync(path.join(www, f));
    const gzPath = path.join(www, f + '.gz');
    const g = fs.existsSync(gzPath) ? fs.statSync(gzPath).size : zlib.gzipSync(p, { level: 9 }).length;
    plain += p.length;
    gz += g;
    parts.push(f + ' ' + p.length + ' / ' + g);
  }
  rows.push('| console assets, bytes plain / gzip (as served) | ' + parts.join('; ') + '; total ' + plain + ' / ' + gz + ' | small |');
  return rows;
}

async function outer() {
  skipWithoutBrowser(opt.modules, console.error);
  for (const k of ['txsim', 'modules', 'www']) if (typeof opt[k] === 'string') opt[k] = path.resolve(opt[k]);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'txweb-bench-'));
  const out = path.join(dir, 'rows.md');
  const me = fileURLToPath(import.meta.url);
  const argv = ['--headless', '--dir', path.join(dir, 'unit'), '--', process.execPath, me, '--inner', '--modules', opt.modules, '--out', out,
    '--idle', String(IDLE_S), '--busy', String(BUSY_S), '--loads', String(LOADS)];
  const limitS = IDLE_S + BUSY_S + LOADS * 20 + 180;
  const code = await runUnit(opt.txsim, argv, ['ignore', 'ignore', 'inherit'], limitS, () => console.error('the run took over ' + limitS + ' s: stopped'));
  const rows = fs.existsSync(out) ? fs.readFileSync(out, 'utf8') : '';
  process.stdout.write(rows);
  if (opt.www) for (const r of assetRows(opt.www)) console.log(r);
  if (code !== 0) {
    console.error('the run in the unit ended with ' + code + '; unit directory kept: ' + dir);
    process.exit(1);
  }
  fs.rmSync(dir, { recursive: true, force: true });
}

// ---- inside the unit -------------------------------------------------------------

// The txweb process of this unit: the one whose command line names its directory.
function findTxweb(dir) {
  for (const e of fs.readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(e)) continue;
    try {
      if (fs.readFileSync('/proc/' + e + '/comm', 'utf8').trim() !== 'txweb') continue;
      const cmd = fs.readFileSync('/proc/' + e + '/cmdline', 'utf8').split('\0');
      if (cmd.includes(dir)) return Number(e);
    } catch (err) {}
  }
  return 0;
}

// Processor time (ns, schedstat over the threads), clock ticks (stat), wake-ups
// (voluntary context switches over the threads).
function cpu(pid) {
  let ns = 0;
  let wakeups = 0;
  const base = '/proc/' + pid + '/task';
  for (const t of fs.readdirSync(base)) {
    try {
      ns += Number(fs.readFileSync(base + '/' + t + '/schedstat', 'utf8').split(' ')[0]);
      const m = /voluntary_ctxt_switches:\s+(\d+)/.exec(fs.readFileSync(base + '/' + t + '/status', 'utf8'));
      if (m) wakeups += Number(m[1]);
    } catch (e) {}
  }
  const f = fs.readFileSync('/proc/' + pid + '/stat', 'utf8');
  const rest = f.slice(f.lastIndexOf(')') + 2).split(' ');
  const ticks = Number(rest[11]) + Number(rest[12]); // utime, stime
  return { ns, ticks, wakeups, t: process.hrtime.bigint() };
}

function usage(a, b) {
  const s = Number(b.t - a.t) / 1e9;
  return {
    s,
    pct: ((b.ns - a.ns) / 1e9 / s) * 100,
    tickPct: ((b.ticks - a.ticks) / 100 / s) * 100,
    wakeups: (b.wakeups - a.wakeups) / s,
  };
}

function fmtUsage(u) {
  return u.pct.toFixed(3) + ' % over ' + u.s.toFixed(0) + ' s (stat ticks ' + u.tickPct.toFixed(2) + ' %), ' + u.wakeups.toFixed(1) + ' wake-ups a second';
}

function median(v) {
  const s = [...v].sort((a, b) => a - b);
  const n = s.length;
  return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
}

function rss(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync('/proc/' + pid + '/status', 'utf8'));
  return m ? Number(m[1]) : 0;
}

async function inner() {
  const DIR = process.env.TXSIM_DIR;
  const rows = [];
  const row = (figure, value, goal) => {
    rows.push('| ' + figure + ' | ' + value + ' | ' + goal + ' |');
    fs.writeFileSync(opt.out, rows.join('\n') + '\n');
    console.error('txweb_console: ' + figure + ': ' + value);
  };
  const api = unitApi(DIR);
  let browser = null;
  try {
    await waitFor(() => api('status').then((a) => a.ok), 30000, 'the daemon answers its API');
    await waitFor(() => portOpen(443), 20000, 'txweb listens');
    const pid = await waitFor(() => findTxweb(DIR), 5000, 'the txweb process');
    const daemonPid = Number(fs.readFileSync(path.join(DIR, 'daemon.pid'), 'utf8').trim()) || 0;
    const daemonSeen = daemonPid > 0 && fs.existsSync('/proc/' + daemonPid + '/task');

    // 1. No client: txweb holds its watch on the daemon and its 1 s tick.
    await sleep(5000);
    const i0 = cpu(pid);
    await sleep(IDLE_S * 1000);
    const i1 = cpu(pid);
    row('txweb CPU, no client (idle unit), % of one core', fmtUsage(usage(i0, i1)), '<= 0.1 %');
    row('txweb resident memory, no client (sim build, x86-64)', (rss(pid) / 1024).toFixed(2) + ' MiB', '-');

    const chromium = await loadChromium(opt.modules);
    const home = fs.mkdtempSync(path.join(DIR, 'chromium-home-'));
    // launch() gives the browser a fresh profile of its own (a temporary
    // --user-data-dir); each context below starts with an empty cache.
    browser = await chromium.launch(chromiumOptions(home));
    const newContext = () => browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1100, height: 820 } });
    const goto = gotoAgain;

    // The owner's password, set with the unit's code; the session cookie is
    // then given to every context below.
    const PASSWORD = 'correct horse 42';
    const first = await newContext();
    first.setDefaultTimeout(15000);
    const p0 = await first.newPage();
    await waitFor(async () => {
      await goto(p0, ORIGIN + '/');
      return p0.waitForSelector('#view-setup', { state: 'visible', timeout: 8000 }).then(() => true, () => false);
    }, 30000, 'the setup page');
    await waitFor(async () => {
      if (await p0.isVisible('#view-app')) return true;
      const code = (await api('web-code')).code;
      await p0.fill('#setup-code', code);
      await p0.fill('#setup-password', PASSWORD);
      await p0.fill('#setup-repeat', PASSWORD);
      await p0.click('#setup-form button[type=submit]');
      return p0.waitForSelector('#view-app', { state: 'visible', timeout: 5000 }).then(() => true, () => false);
    }, 40000, 'the console after the code');
    const cookies = await first.cookies();
    row('txweb resident memory after the first password was set (sim build, x86-64)', (rss(pid) / 1024).toFixed(2) + ' MiB', '-');

    // Marks the first time the page's LCD got its codes (drawn), on the page's clock.
    const LCD_MARK = () => {
      const mark = () => {
        const cv = document.getElementById('lcd');
        if (!cv) return false;
        const obs = new MutationObserver(() => {
          if (cv.dataset.codes && !window.__lcdAt) window.__lcdAt = performance.now();
        });
        obs.observe(cv, { attributes: true, attributeFilter: ['data-codes'] });
        return true;
      };
      if (!mark()) document.addEventListener('DOMContentLoaded', mark);
    };
    const measure = async (page) => {
      await page.waitForFunction(() => window.__lcdAt > 0, null, { timeout: 15000 });
      return page.evaluate(() => {
        const n = performance.getEntriesByType('navigation')[0];
        let bytes = n.transferSize;
        let body = n.encodedBodySize;
        for (const r of performance.getEntriesByType('resource')) {
          if (r.initiatorType === 'fetch' || r.initiatorType === 'xmlhttprequest' || r.initiatorType === 'other') continue;
          bytes += r.transferSize;
          body += r.encodedBodySize;
        }
        let assets = 0;
        let wait = n.responseStart - n.requestStart;
        for (const r of performance.getEntriesByType('resource'))
          if (r.initiatorType === 'script' || r.initiatorType === 'link') {
            assets = Math.max(assets, r.responseEnd);
            wait = Math.max(wait, r.responseStart - r.requestStart);
          }
        return {
          load: n.loadEventEnd - n.startTime,
          lcd: window.__lcdAt,
          connect: n.connectEnd - n.startTime,
          page: n.responseEnd - n.startTime,
          dom: n.domContentLoadedEventEnd - n.startTime,
          assets,
          wait,
          bytes,
          body,
        };
      });
    };

    // 3. Page loads: cold in a new context each time, warm in one context
    // (a navigation away and back: assets revalidated, not refetched).
    const cold = [];
    for (let i = 0; i < LOADS; i++) {
      const ctx = await newContext();
      await ctx.addCookies(cookies);
      await ctx.addInitScript(LCD_MARK);
      const page = await ctx.newPage();
      await goto(page, ORIGIN + '/#panel');
      cold.push(await measure(page));
      await ctx.close();
    }
    const warm = [];
    {
      const ctx = await newContext();
      await ctx.addCookies(cookies);
      await ctx.addInitScript(LCD_MARK);
      const page = await ctx.newPage();
      await goto(page, ORIGIN + '/#panel');
      await measure(page);
      for (let i = 0; i < LOADS; i++) {
        await goto(page, 'about:blank');
        await goto(page, ORIGIN + '/#panel');
        warm.push(await measure(page));
      }
      await ctx.close();
    }
    const fmtLoads = (v) =>
      'load event p50 ' + median(v.map((x) => x.load)).toFixed(0) + ' ms (max ' + Math.max(...v.map((x) => x.load)).toFixed(0) + '), first LCD drawn p50 ' +
      median(v.map((x) => x.lcd)).toFixed(0) + ' ms (max ' + Math.max(...v.map((x) => x.lcd)).toFixed(0) + '), ' + v.length + ' loads; p50 of the steps: connected ' +
      median(v.map((x) => x.connect)).toFixed(0) + ', page in ' + median(v.map((x) => x.page)).toFixed(0) + ', assets in ' + median(v.map((x) => x.assets)).toFixed(0) +
      ', DOM ready ' + median(v.map((x) => x.dom)).toFixed(0) + ' ms; longest wait for a first byte (request sent to answer begun, page and assets) p50 ' +
      median(v.map((x) => x.wait)).toFixed(0) + ' ms';
    row('first page load, cold (new context, empty cache), front panel page, logged in', fmtLoads(cold), '<= 300 ms');
    row('page load, warm (same context, assets revalidated)', fmtLoads(warm), '<= 300 ms');
    row('bytes transferred by a first load (page and assets, headers included; body alone)', median(cold.map((x) => x.bytes)) + ' (' + median(cold.map((x) => x.body)) + ')', 'small');
    row('bytes transferred by a warm load', median(warm.map((x) => x.bytes)) + ' (' + median(warm.map((x) => x.body)) + ')', '-');

    // 2. Five pages open on the front panel, the live stream running.
    const ctx = await newContext();
    await ctx.addCookies(cookies);
    await ctx.addInitScript(LCD_MARK);
    const pages = [];
    for (let i = 0; i < 5; i++) {
      const page = await ctx.newPage();
      await goto(page, ORIGIN + '/#panel');
      await page.waitForFunction(() => window.__lcdAt > 0, null, { timeout: 15000 });
      pages.push(page);
    }
    await sleep(5000);
    const liveBefore = await Promise.all(pages.map((p) => p.evaluate(() => document.getElementById('lcd').dataset.codes !== undefined)));
    const b0 = cpu(pid);
    const d0 = daemonSeen ? cpu(daemonPid) : null;
    await sleep(BUSY_S * 1000);
    const b1 = cpu(pid);
    const d1 = daemonSeen ? cpu(daemonPid) : null;
    // Every page still live: the connection banner not shown.
    const lost = await Promise.all(pages.map((p) => p.isVisible('#banner')));
    if (lost.some((x) => x) || liveBefore.some((x) => !x)) throw new Error('a page lost the unit during the window');
    row('txweb CPU, five console pages open (front panel, live stream), % of one core', fmtUsage(usage(b0, b1)), '<= 2 %');
    if (d0) row('daemon CPU in the same window (idle unit, five pages open)', fmtUsage(usage(d0, d1)), '-');
    row('txweb resident memory, five pages open (sim build, x86-64)', (rss(pid) / 1024).toFixed(2) + ' MiB', '-');
    await ctx.close();
    await first.close();
    await browser.close();
    browser = null;
    process.exit(0);
  } catch (e) {
    console.error('txweb_console: ' + e.message);
    if (browser) await browser.close().catch(() => {});
    process.exit(1);
  }
}
