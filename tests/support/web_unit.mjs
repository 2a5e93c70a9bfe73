// What a browser run against a virtual unit needs on both sides of the launcher:
// outside, the checks for chromium and playwright-core and the unit started with
// the script as its command; inside, waits, the control sockets, the port of
// txweb and chromium's launch options. Used by tests/e2e/web and bench/.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

export const CHROMIUM = '/usr/bin/chromium';
export const SKIP = 77;
export const ORIGIN = 'https://127.0.0.1';

// --key value pairs (a --key without a value is true).
export function args() {
  const a = {};
  const v = process.argv.slice(2);
  for (let i = 0; i < v.length; i++) {
    if (!v[i].startsWith('--')) continue;
    const k = v[i].slice(2);
    a[k] = v[i + 1] !== undefined && !v[i + 1].startsWith('--') ? v[++i] : true;
  }
  return a;
}

// ---- outside the unit ----------------------------------------------------------

// Ends the process with SKIP when chromium or playwright-core (in modules) is
// missing; say prints the reason.
export function skipWithoutBrowser(modules, say) {
  if (!fs.existsSync(CHROMIUM)) {
    say('skipped: ' + CHROMIUM + ' is not installed');
    process.exit(SKIP);
  }
  if (!fs.existsSync(path.join(modules || '', 'playwright-core', 'index.mjs'))) {
    say('skipped: playwright-core is not installed in ' + modules + ' (npm ci in tools/txweb)');
    process.exit(SKIP);
  }
}

// Runs txsim with argv (its own, then '--' and the command) in a process group
// of its own, without the environment of an enclosing unit. After limitS
// seconds overdue() is called and the group gets SIGTERM, SIGKILL 5 s later.
// Resolves to the exit code (128 on a signal).
export async function runUnit(txsim, argv, stdio, limitS, overdue) {
  const env = { ...process.env };
  delete env.TXSIM_DIR;
  delete env.TXSIM_DAEMON;
  const child = spawn(txsim, argv, { stdio, detached: true, env });
  const timer = setTimeout(() => {
    overdue();
    try {
      process.kill(-child.pid, 'SIGTERM');
      setTimeout(() => {
        try {
          process.kill(-child.pid, 'SIGKILL');
        } catch (e) {}
      }, 5000).unref();
    } catch (e) {}
  }, limitS * 1000);
  const code = await new Promise((res) => child.on('exit', (c, sig) => res(sig ? 128 : c)));
  clearTimeout(timer);
  return code;
}

// ---- inside the unit -------------------------------------------------------------

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// pred()'s first true value within ms, else an error naming what.
export async function waitFor(pred, ms, what) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    try {
      last = await pred();
      if (last) return last;
    } catch (e) {
      last = e.message;
    }
    await sleep(100);
  }
  throw new Error('not within ' + ms / 1000 + ' s: ' + what + (last !== undefined ? ' (last: ' + JSON.stringify(last) + ')' : ''));
}

// One request line on a control socket, its JSON answer (5 s at most).
export function sockRequest(p, line) {
  return new Promise((resolve, reject) => {
    const s = net.connect({ path: p });
    let data = '';
    const t = setTimeout(() => {
      s.destroy();
      reject(new Error('no answer from ' + path.basename(p) + ' to ' + line));
    }, 5000);
    s.on('connect', () => s.write(line + '\n'));
    s.on('data', (d) => {
      data += d;
      const nl = data.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(t);
        s.destroy();
        try {
          resolve(JSON.parse(data.slice(0, nl)));
        } catch (e) {
          reject(new Error('not JSON: ' + data));
        }
      }
    });
    s.on('error', (e) => {
      clearTimeout(t);
      reject(e);
    });
  });
}

// The daemon's control API of the unit in dir: api('status'), api('press', 'up').
export function unitApi(dir) {
  return (req, ...a) => sockRequest(path.join(dir, 'root/var/run/txctrl.sock'), JSON.stringify({ v: 1, req, args: a }));
}

export function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect({ host: '127.0.0.1', port });
    s.setTimeout(1000, () => {
      s.destroy();
      resolve(false);
    });
    s.on('connect', () => {
      s.destroy();
      resolve(true);
    });
    s.on('error', () => resolve(false));
  });
}

// playwright-core's chromium, from the node_modules folder given.
export async function loadChromium(modules) {
  return (await import(pathToFileURL(path.join(modules, 'playwright-core', 'index.mjs')).href)).chromium;
}

// Launch options for Debian's chromium in the unit, its HOME in home.
export function chromiumOptions(home) {
  return {
    executablePath: CHROMIUM,
    headless: true,
    timeout: 60000,
    env: { ...process.env, HOME: home },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  };
}

// page.goto(url) to its load event. The unit's lab networks come up (and the
// module moves its address) while the browser starts; chromium drops a
// navigation it sees the network change under, so a navigation is tried again
// on that.
export async function gotoAgain(page, url) {
  for (let i = 0; ; i++) {
    try {
      return await page.goto(url, { waitUntil: 'load' });
    } catch (e) {
      if (i >= 5 || !/ERR_NETWORK_CHANGED|ERR_CONNECTION_RESET|ERR_CONNECTION_CLOSED/.test(e.message)) throw e;
      await sleep(500);
    }
  }
}
