// The transmitter's web console: one page, plain JavaScript, talking to txweb's
// /api/v1. Nothing here changes the unit on its own: every POST follows a
// user's action and carries the session's CSRF token.
'use strict';

(function () {
  const STALE_MS = 3000; // a value older than this is not shown as current
  const SILENT_MS = 6000; // nothing this long on an open live stream: unit lost
  const CHUNK = 256 * 1024; // upload request size
  const HOUR_S = 3600;
  const LCD_POLL_MS = 500;

  // The LCD's plain 5x7 font of the codes 0x20..0x7F, 7 rows of 5 dots a
  // character (two hex digits a row, the leftmost dot in bit 4).
  const FONT =
    '00000000000000040404040000040a0a0a000000000a0a1f0a1f0a0a040f140e051e04181902040813030c12140815120d0c040800000000' +
    '02040808080402080402020204080004150e1504000004041f040400000000000c04080000001f00000000000000000c0c00010204081000' +
    '0e11131519110e040c040404040e0e11010204081f1f02040201110e02060a121f02021f101e0101110e0608101e11110e1f010204080808' +
    '0e11110e11110e0e11110f01020c000c0c000c0c00000c0c000c04080204081008040200001f001f0000080402010204080e110102040004' +
    '0e11010d15150e040a11111f11111e11111e11111e0e11101010110e1c12111111121c1f10101e10101f1f10101e1010100e11101711110f' +
    '1111111f1111110e04040404040e0702020202120c111214181412111010101010101f111b1515111111111119151311110e11111111110e' +
    '1e11111e1010100e11111115120d1e11111e1412110f10100e01011e1f0404040404041111111111110e11111111110a041111111515150a' +
    '11110a040a11111111110a0404041f01020408101f0e08080808080e001008040201000e02020202020e040a11000000000000000000001f' +
    '0804020000000000001c020e120d1010161911111e00000e1010110e01010d1311110f00000e111f100e0609081c080808000f11110f010e' +
    '1010161911111104000c0404040e0200060202120c101012141814120c04040404040e00001a151511110000161911111100000e1111110e' +
    '00001e111e101000000d130f01010000161910101000000e100e011e08081c080809060000111111130d00001111110a040000111115150a' +
    '0000110a040a11000011110f010e00001f0204081f02040408040402040404040404040804040204040800000815020000150a150a150a15' +
    '';

  const $ = (id) => document.getElementById(id);
  const st = {
    csrf: '',
    view: '',
    live: null, // EventSource
    status: null,
    statusAt: 0, // Date.now() of the status's own time (received - age_ms)
    heardAt: 0, // Date.now() of the last message on the live stream
    lcd: null,
    lcdTimer: 0,
    lcdBusy: false,
    presses: Promise.resolve(),
    lostTimer: 0,
    backoff: 0,
    lost: false,
    events: [], // journal, oldest first
    eventsLast: 0,
    hist: null, // {t, bars, snr, link_speed, bitrate, bitrate_auto}
    charts: {},
    settings: null,
    busy: false,
  };

  // ---- requests --------------------------------------------------------------

  class Lost extends Error {}

  // One request to txweb: {status, body}. A network failure is Lost; a 401
  // inside the console ends the session on the page.
  async function api(method, path, body, extra) {
    const opt = { method, credentials: 'same-origin', headers: {}, cache: 'no-store' };
    if (body !== undefined) {
      if (body instanceof Blob) {
        opt.body = body;
        opt.headers['Content-Type'] = 'application/octet-stream';
      } else {
        opt.body = JSON.stringify(body);
        opt.headers['Content-Type'] = 'application/json';
      }
    }
    if (method !== 'GET' && st.csrf) opt.headers['X-CSRF-Token'] = st.csrf;
    Object.assign(opt, extra || {});
    let res;
    try {
      res = await fetch(path, opt);
    } catch (e) {
      unitLost('the unit does not answer');
      throw new Lost(String(e));
    }
    let data = null;
    try {
      data = await res.json();
    } catch (e) {
      data = { ok: false, error: 'answer not understood (HTTP ' + res.status + ')' };
    }
    if (res.status === 401 && st.view === 'app') {
      showLogin('The session has ended: log in again.');
      throw new Lost('session ended');
    }
    if (res.status === 502 || res.status === 503) unitLost(data.error || 'the unit does not answer');
    return { status: res.status, body: data || {} };
  }

  function errText(r) {
    const b = r.body || {};
    let t = b.error || 'HTTP ' + r.status;
    if (r.status === 429 && b.retry_after_s) t += ' (try again in ' + b.retry_after_s + ' s)';
    return t;
  }

  // ---- views -------------------------------------------------------------------

  function showView(name) {
    st.view = name;
    for (const v of ['connecting', 'setup', 'login']) $('view-' + v).hidden = v !== name;
    $('view-app').hidden = name !== 'app';
    $('nav').hidden = name !== 'app';
    document.body.dataset.view = name;
  }

  function showLogin(note) {
    stopApp();
    st.csrf = '';
    $('login-note').textContent = note || '';
    $('login-error').textContent = '';
    showView('login');
    $('login-password').focus();
  }

  async function start() {
    let r;
    try {
      r = await api('GET', '/api/v1/session');
    } catch (e) {
      return;
    }
    if (!r.body.ok) {
      unitLost(errText(r));
      return;
    }
    hideBanner();
    if (r.body.state === 'setup') {
      stopApp();
      showView('setup');
      $('setup-code').focus();
    } else if (r.body.state === 'in') {
      st.csrf = r.body.csrf || '';
      startApp();
    } else if (st.view !== 'login') {
      showLogin(st.view === 'app' ? 'The session has ended (the unit restarted?): log in again.' : '');
    }
  }

  $('setup-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const code = $('setup-code').value.trim();
    const pw = $('setup-password').value;
    const out = $('setup-error');
    out.textContent = '';
    if (!/^[0-9]{6}$/.test(code)) return void (out.textContent = 'The code has 6 digits.');
    if (pw.length < 8 || pw.length > 64) return void (out.textContent = 'The password needs 8 to 64 characters.');
    if (pw !== $('setup-repeat').value) return void (out.textContent = 'The two passwords differ.');
    let r;
    try {
      r = await api('POST', '/api/v1/setup', { code, password: pw });
    } catch (e) {
      return;
    }
    if (r.body.ok) {
      st.csrf = r.body.csrf || '';
      $('setup-form').reset();
      startApp();
    } else if (r.body.code === 'already_set') {
      showLogin('A password is set already: log in with it.');
    } else {
      out.textContent = errText(r);
    }
  });

  $('login-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    $('login-error').textContent = '';
    let r;
    try {
      r = await api('POST', '/api/v1/login', { password: $('login-password').value });
    } catch (e) {
      return;
    }
    if (r.body.ok) {
      st.csrf = r.body.csrf || '';
      $('login-form').reset();
      startApp();
    } else {
      $('login-error').textContent = errText(r);
    }
  });

  $('logout').addEventListener('click', async () => {
    try {
      await api('POST', '/api/v1/logout');
    } catch (e) {
      return;
    }
    showLogin('Logged out.');
  });

  // ---- the console ---------------------------------------------------------------

  function startApp() {
    showView('app');
    route();
    openLive();
    loadHistory();
    loadJournal();
    loadAlarms();
    loadSettings();
    loadWebSettings();
  }

  function stopApp() {
    if (st.live) st.live.close();
    st.live = null;
    clearTimeout(st.lcdTimer);
    st.lcdTimer = 0;
  }

  function page() {
    const h = location.hash.replace('#', '');
    return document.getElementById(h) && document.getElementById(h).classList.contains('page') ? h : 'panel';
  }

  function route() {
    const p = page();
    for (const s of document.querySelectorAll('section.page')) s.hidden = s.id !== p;
    for (const a of document.querySelectorAll('#nav a')) a.classList.toggle('on', a.getAttribute('href') === '#' + p);
    if (st.view !== 'app') return;
    clearTimeout(st.lcdTimer);
    st.lcdTimer = 0;
    if (p === 'panel') pollLcd();
    if (p === 'link') resizeCharts();
  }
  window.addEventListener('hashchange', route);

  // ---- losing the unit and finding it again --------------------------------------

  function unitLost(why) {
    if (st.lost) return;
    st.lost = true;
    stopApp();
    st.backoff = Math.min(st.backoff ? st.backoff * 2 : 1000, 10000);
    const when = Date.now() + st.backoff;
    const tick = () => {
      const s = Math.max(0, Math.ceil((when - Date.now()) / 1000));
      showBanner('Connection to the unit lost (' + why + '). Reconnecting in ' + s + ' s\u2026');
    };
    tick();
    const iv = setInterval(tick, 500);
    clearTimeout(st.lostTimer);
    st.lostTimer = setTimeout(() => {
      clearInterval(iv);
      st.lost = false;
      showBanner('Connection to the unit lost (' + why + '). Reconnecting\u2026');
      start();
    }, st.backoff);
    markStale();
  }

  function showBanner(text) {
    $('banner').textContent = text;
    $('banner').hidden = false;
    document.body.classList.add('lost');
  }

  function hideBanner() {
    $('banner').hidden = true;
    document.body.classList.remove('lost');
  }

  // ---- live updates ----------------------------------------------------------------

  function openLive() {
    if (st.live) st.live.close();
    const es = new EventSource('/api/v1/live');
    st.live = es;
    st.heardAt = Date.now();
    es.onopen = () => (st.heardAt = Date.now());
    es.addEventListener('status', (m) => {
      let s;
      try {
        s = JSON.parse(m.data);
      } catch (e) {
        return;
      }
      st.backoff = 0;
      st.heardAt = Date.now();
      hideBanner();
      onStatus(s);
    });
    es.addEventListener('event', (m) => {
      st.heardAt = Date.now();
      try {
        addEvents([JSON.parse(m.data)]);
      } catch (e) {
        /* a line cut short: the next page load has it */
      }
    });
    es.addEventListener('alarms', () => {
      st.heardAt = Date.now();
      loadAlarms();
    });
    es.onerror = () => {
      if (st.live !== es) return;
      es.close();
      st.live = null;
      unitLost('live updates stopped');
    };
  }

  setInterval(() => {
    if (st.view !== 'app' || st.lost) return;
    markStale();
    if (st.live && Date.now() - st.heardAt > SILENT_MS) unitLost('no news from the unit');
  }, 500);

  function isStale() {
    return !st.statusAt || Date.now() - st.statusAt > STALE_MS;
  }

  function markStale() {
    const stale = isStale();
    document.body.classList.toggle('stale', stale);
    for (const t of document.querySelectorAll('.stale-tag')) t.hidden = !stale;
    if (st.statusAt) {
      const age = Math.max(0, Math.round((Date.now() - st.statusAt) / 1000));
      $('now-age').textContent = stale ? 'Stale: the last values are ' + age + ' s old.' : 'Live.';
    } else {
      $('now-age').textContent = 'No values yet.';
    }
  }

  function onStatus(s) {
    st.status = s;
    st.statusAt = Date.now() - (Number(s.age_ms) || 0);
    markStale();
    if (s.unit) $('unit-name').textContent = (s.unit.model || '') + ' ' + (s.unit.version ? 'v' + s.unit.version : '');
    lamps(s);
    nowValues(s);
    statusPage(s);
    addLivePoint(s);
  }

  function lamps(s) {
    const set = (id, on) => ($(id).dataset.on = on ? 'true' : 'false');
    set('lamp-link', s.leds && s.leds.link);
    set('lamp-tally', s.tally && s.tally.lamp);
    set('lamp-fan', !!s.fan);
  }

  const num = (v) => (typeof v === 'number' && isFinite(v) ? v : null);

  function linkValues(s) {
    const m = s.module || {};
    const up = m.link === 'up';
    const e = s.encoder || {};
    const rate = Number(e.bitrate_now);
    return {
      bars: up ? num(m.bars) : null,
      snr: up ? num(m.snr) : null,
      link_speed: up ? num(m.link_speed) : null,
      bitrate: isFinite(rate) && e.bitrate_now !== '' ? rate : null,
      bitrate_auto: e.bitrate === 'auto' ? 1 : 0,
    };
  }

  function nowValues(s) {
    const v = linkValues(s);
    const show = (id, x) => ($(id).textContent = x === null || x === undefined ? '-' : String(x));
    show('now-peer', s.peer ? s.peer.link + (s.peer.address ? ' (' + s.peer.address + ')' : '') : null);
    show('now-module', s.module ? s.module.link + (s.module.address ? ' (' + s.module.address + ')' : '') : null);
    show('now-bars', v.bars);
    show('now-snr', v.snr);
    show('now-speed', v.link_speed);
    show('now-bitrate', s.encoder ? s.encoder.bitrate_now : null);
    show('now-setting', s.encoder ? s.encoder.bitrate : null);
  }

  // ---- front panel ---------------------------------------------------------------

  function glyphFor(code, glyphs) {
    if (code < 16 && code >= 0) {
      const g = glyphs && glyphs[code & 7];
      return g ? g.map((r) => r & 31) : null;
    }
    if (code === 255) return [31, 31, 31, 31, 31, 31, 31, 31];
    if (code >= 0x20 && code <= 0x7f) {
      const rows = [];
      const o = (code - 0x20) * 14;
      for (let r = 0; r < 7; r++) rows.push(parseInt(FONT.substr(o + r * 2, 2), 16));
      rows.push(0);
      return rows;
    }
    return null;
  }

  function drawLcd(a) {
    if (!a || !Array.isArray(a.codes)) return;
    st.lcd = a;
    const cv = $('lcd');
    const g = cv.getContext('2d');
    const dot = 4,
      gap = 1,
      cellW = 5 * (dot + gap) + 2,
      cellH = 8 * (dot + gap) + 4,
      ox = 14,
      oy = 10;
    g.fillStyle = '#1d3fb8';
    g.fillRect(0, 0, cv.width, cv.height);
    for (let row = 0; row < 2; row++) {
      const codes = a.codes[row] || [];
      for (let col = 0; col < 16; col++) {
        const rows = glyphFor(codes[col] === undefined ? 32 : codes[col], a.glyphs);
        for (let y = 0; y < 8; y++) {
          for (let x = 0; x < 5; x++) {
            const on = rows && rows[y] & (16 >> x);
            g.fillStyle = on ? '#eef4ff' : '#2748c4';
            g.fillRect(ox + col * cellW + x * (dot + gap), oy + row * cellH + y * (dot + gap), dot, dot);
          }
        }
      }
    }
    const text = (a.rows || []).join('\n');
    cv.setAttribute('aria-label', 'LCD: ' + text);
    cv.dataset.rows = JSON.stringify(a.rows || []);
    cv.dataset.codes = JSON.stringify(a.codes);
    cv.dataset.geometry = JSON.stringify({ ox, oy, cellW, cellH, pitch: dot + gap, dot });
  }

  async function pollLcd() {
    clearTimeout(st.lcdTimer);
    st.lcdTimer = 0;
    if (st.view !== 'app' || page() !== 'panel' || st.lost) return;
    if (!st.lcdBusy && !document.hidden) {
      st.lcdBusy = true;
      try {
        const r = await api('GET', '/api/v1/lcd');
        if (r.body.ok) drawLcd(r.body);
      } catch (e) {
        st.lcdBusy = false;
        return;
      }
      st.lcdBusy = false;
    }
    if (st.view === 'app' && page() === 'panel' && !st.lost) st.lcdTimer = setTimeout(pollLcd, LCD_POLL_MS);
  }

  // Presses go one after the other, in the order they were made.
  function press(button) {
    st.presses = st.presses.then(async () => {
      $('press-error').textContent = '';
      try {
        const r = await api('POST', '/api/v1/press', { button });
        if (r.body.ok) drawLcd(r.body);
        else $('press-error').textContent = errText(r);
      } catch (e) {
        /* the banner says it */
      }
    });
  }

  $('keys').addEventListener('click', (ev) => {
    const b = ev.target.closest('button[data-button]');
    if (b) press(b.dataset.button);
  });

  const KEYS = { ArrowUp: 'up', ArrowDown: 'down', ArrowLeft: 'left', ArrowRight: 'right', Enter: 'select', Escape: 'exit' };
  document.addEventListener('keydown', (ev) => {
    if (st.view !== 'app' || page() !== 'panel' || ev.altKey || ev.ctrlKey || ev.metaKey) return;
    const t = ev.target;
    if (t && (t.tagName === 'INPUT' || t.tagName === 'SELECT' || t.tagName === 'TEXTAREA')) return;
    const b = KEYS[ev.key];
    if (!b) return;
    ev.preventDefault();
    press(b);
  });

  // ---- link quality charts --------------------------------------------------------

  const SERIES = ['bars', 'snr', 'link_speed', 'bitrate', 'bitrate_auto'];

  async function loadHistory() {
    let r;
    try {
      r = await api('GET', '/api/v1/history');
    } catch (e) {
      return;
    }
    if (!r.body.ok) {
      $('chart-error').textContent = errText(r);
      return;
    }
    const h = { t: (r.body.t || []).slice() };
    for (const k of SERIES) h[k] = (r.body[k] || []).slice();
    // Points that came live meanwhile are kept.
    if (st.hist) {
      const last = h.t.length ? h.t[h.t.length - 1] : -Infinity;
      st.hist.t.forEach((t, i) => {
        if (t > last) {
          h.t.push(t);
          for (const k of SERIES) h[k].push(st.hist[k][i]);
        }
      });
    }
    st.hist = h;
    drawCharts();
  }

  function addLivePoint(s) {
    if (!st.hist) st.hist = { t: [], bars: [], snr: [], link_speed: [], bitrate: [], bitrate_auto: [] };
    const h = st.hist;
    const t = Math.floor(st.statusAt / 1000);
    const v = linkValues(s);
    const n = h.t.length;
    if (n && h.t[n - 1] >= t) {
      if (h.t[n - 1] === t) for (const k of SERIES) h[k][n - 1] = v[k];
    } else {
      h.t.push(t);
      for (const k of SERIES) h[k].push(v[k]);
    }
    let cut = 0;
    while (cut < h.t.length && h.t[cut] < t - HOUR_S) cut++;
    if (cut) for (const k of ['t'].concat(SERIES)) h[k].splice(0, cut);
    drawCharts();
  }

  function chartData() {
    const h = st.hist;
    const onAuto = h.bitrate.map((b, i) => (h.bitrate_auto[i] ? b : null));
    return {
      signal: [h.t, h.bars, h.snr],
      speed: [h.t, h.link_speed],
      bitrate: [h.t, h.bitrate, onAuto],
    };
  }

  function chartWidth() {
    const w = $('link').clientWidth || 800;
    return Math.max(320, Math.min(1100, w - 20));
  }

  // The chart library is the biggest file and only the charts need it: it is
  // fetched once the console is open, not with the first page (login).
  let chartLib = ''; // '', 'loading', 'failed'
  function loadChartLib() {
    if (chartLib) return;
    chartLib = 'loading';
    const css = document.createElement('link');
    css.rel = 'stylesheet';
    css.href = 'uPlot.min.css';
    document.head.appendChild(css);
    const js = document.createElement('script');
    js.src = 'uPlot.iife.min.js';
    js.onload = () => drawCharts();
    js.onerror = () => {
      chartLib = 'failed';
      $('chart-error').textContent = 'The chart library is not installed on the unit; values only.';
    };
    document.head.appendChild(js);
  }

  function makeCharts() {
    if (typeof uPlot === 'undefined') {
      loadChartLib();
      return false;
    }
    const w = chartWidth();
    const base = (series, axes, scales) => ({
      width: w,
      height: 190,
      series: [{}].concat(series),
      axes: [{}].concat(axes),
      scales: Object.assign({ x: { time: true } }, scales || {}),
    });
    st.charts.signal = new uPlot(
      base(
        [
          { label: 'Bars', stroke: '#2b7de9', width: 2, scale: 'bars', paths: uPlot.paths.stepped({ align: 1 }) },
          { label: 'SNR dB', stroke: '#d9822b', width: 1.5, scale: 'db' },
        ],
        [{ scale: 'bars', label: 'bars' }, { scale: 'db', side: 1, label: 'dB', grid: { show: false } }],
        { bars: { range: (u, min, max) => [0, Math.max(5, max || 0)] } },
      ),
      chartData().signal,
      $('chart-signal'),
    );
    st.charts.speed = new uPlot(
      base([{ label: 'Link speed Mbit/s', stroke: '#2f9e44', width: 2 }], [{ label: 'Mbit/s' }]),
      chartData().speed,
      $('chart-speed'),
    );
    st.charts.bitrate = new uPlot(
      base(
        [
          { label: 'Bit rate Mbit/s', stroke: '#7048e8', width: 2, paths: uPlot.paths.stepped({ align: 1 }) },
          { label: 'chosen by AUTO', stroke: '#e8590c', width: 4, paths: uPlot.paths.stepped({ align: 1 }) },
        ],
        [{ label: 'Mbit/s' }],
      ),
      chartData().bitrate,
      $('chart-bitrate'),
    );
    return true;
  }

  function drawCharts() {
    if (!st.hist) return;
    if (!st.charts.signal && !makeCharts()) return;
    const d = chartData();
    for (const k of ['signal', 'speed', 'bitrate']) st.charts[k].setData(d[k]);
    // The newest point of each chart, for whoever reads the page without eyes.
    const h = st.hist;
    const n = h.t.length - 1;
    const el = $('chart-signal');
    el.dataset.lastT = n >= 0 ? h.t[n] : '';
    el.dataset.lastBars = n >= 0 && h.bars[n] !== null ? h.bars[n] : '';
    el.dataset.lastSnr = n >= 0 && h.snr[n] !== null ? h.snr[n] : '';
    $('chart-speed').dataset.last = n >= 0 && h.link_speed[n] !== null ? h.link_speed[n] : '';
    $('chart-bitrate').dataset.last = n >= 0 && h.bitrate[n] !== null ? h.bitrate[n] : '';
  }

  function resizeCharts() {
    const w = chartWidth();
    for (const c of Object.values(st.charts)) c.setSize({ width: w, height: 190 });
  }
  window.addEventListener('resize', () => {
    if (page() === 'link') resizeCharts();
  });

  // ---- status and alarms ----------------------------------------------------------

  const GROUPS = [
    ['Input', 'input'],
    ['Encoder', 'encoder'],
    ['Peer', 'peer'],
    ['Wireless module', 'module'],
    ['Tally', 'tally'],
    ['LEDs', 'leds'],
    ['Intercom', 'intercom'],
    ['Unit', 'unit'],
  ];

  function fmt(v) {
    if (v === null || v === undefined) return '-';
    if (typeof v === 'boolean') return v ? 'on' : 'off';
    if (Array.isArray(v)) return v.length ? v.join(', ') : 'none';
    if (typeof v === 'object') return JSON.stringify(v);
    return String(v);
  }

  function statusPage(s) {
    const box = $('status-groups');
    const frag = document.createDocumentFragment();
    const group = (title, obj) => {
      const d = document.createElement('div');
      d.className = 'group';
      const h = document.createElement('h3');
      h.textContent = title;
      const dl = document.createElement('dl');
      for (const [k, v] of Object.entries(obj)) {
        const dt = document.createElement('dt');
        dt.textContent = k.replace(/_/g, ' ');
        const dd = document.createElement('dd');
        dd.textContent = fmt(v);
        dd.dataset.field = title + '.' + k;
        dl.append(dt, dd);
      }
      d.append(h, dl);
      frag.append(d);
    };
    const known = new Set(['v', 'ok', 'age_ms', 'watch']);
    for (const [title, key] of GROUPS) {
      known.add(key);
      if (s[key] && typeof s[key] === 'object') group(title, s[key]);
    }
    const rest = {};
    for (const [k, v] of Object.entries(s)) if (!known.has(k)) rest[k] = k === 'uptime_s' ? uptime(v) : v;
    group('Unit state', rest);
    box.replaceChildren(frag);
  }

  function uptime(s) {
    s = Number(s) || 0;
    const d = Math.floor(s / 86400),
      h = Math.floor((s % 86400) / 3600),
      m = Math.floor((s % 3600) / 60);
    return (d ? d + ' d ' : '') + String(h).padStart(2, '0') + ':' + String(m).padStart(2, '0') + ':' + String(s % 60).padStart(2, '0');
  }

  async function loadAlarms() {
    let r;
    try {
      r = await api('GET', '/api/v1/alarms');
    } catch (e) {
      return;
    }
    const ul = $('alarms');
    if (!r.body.ok) {
      ul.replaceChildren(li(errText(r), 'error'));
      return;
    }
    const list = r.body.alarms || [];
    if (!list.length) ul.replaceChildren(li('none', 'none'));
    else ul.replaceChildren(...list.map((a) => li(a.name + ' (since event #' + a.since + ')', 'alarm')));
  }

  function li(text, cls) {
    const e = document.createElement('li');
    e.textContent = text;
    if (cls) e.className = cls;
    return e;
  }

  // ---- event journal -------------------------------------------------------------

  // Every page of the journal after `since`, bounded (the unit keeps 512).
  async function fetchEvents(since) {
    const out = [];
    let lost = 0;
    for (let i = 0; i < 128; i++) {
      const r = await api('GET', '/api/v1/events?since=' + since);
      if (!r.body.ok) throw new Error(errText(r));
      lost += r.body.lost || 0;
      out.push(...(r.body.events || []));
      if (!r.body.more || r.body.next === undefined || r.body.next <= since) break;
      since = r.body.next;
    }
    return { events: out, lost };
  }

  async function loadJournal() {
    try {
      const got = await fetchEvents(0);
      st.events = [];
      st.eventsLast = 0;
      addEvents(got.events);
      $('journal-note').textContent = got.lost ? got.lost + ' older events are no longer kept.' : '';
    } catch (e) {
      if (!(e instanceof Lost)) $('journal-note').textContent = e.message;
    }
  }

  function addEvents(list) {
    for (const e of list) {
      if (st.events.some((x) => x.seq === e.seq && x.boot === e.boot && x.code === e.code)) continue;
      st.events.push(e);
    }
    st.events.sort((a, b) => b.boot - a.boot || a.seq - b.seq);
    if (st.events.length > 1024) st.events.splice(0, st.events.length - 1024);
    drawJournal();
  }

  function sevShown() {
    return new Set([...document.querySelectorAll('input.sev:checked')].map((c) => c.value));
  }

  function when(e) {
    return e.wall_ms ? new Date(e.wall_ms).toISOString().replace('T', ' ').replace(/\.\d+Z$/, ' UTC') : '';
  }

  function drawJournal() {
    const show = sevShown();
    const rows = st.events
      .filter((e) => show.has(e.severity))
      .slice()
      .reverse()
      .map((e) => {
        const tr = document.createElement('tr');
        tr.className = 'sev-' + e.severity;
        for (const v of [e.seq, when(e), e.severity, e.code, (e.values || []).join(' '), e.text || '']) {
          const td = document.createElement('td');
          td.textContent = v;
          tr.append(td);
        }
        return tr;
      });
    $('events').tBodies[0].replaceChildren(...rows);
  }

  for (const c of document.querySelectorAll('input.sev')) c.addEventListener('change', drawJournal);

  function csvCell(v) {
    const s = String(v === undefined || v === null ? '' : v);
    return /[",\r\n]/.test(s) || /^[=+\-@]/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s;
  }

  $('csv').addEventListener('click', async () => {
    let got;
    try {
      got = await fetchEvents(0);
    } catch (e) {
      if (!(e instanceof Lost)) $('journal-note').textContent = e.message;
      return;
    }
    const show = sevShown();
    const lines = ['seq,boot,time_utc,mono_ms,severity,code,value1,value2,value3,text'];
    for (const e of got.events) {
      if (!show.has(e.severity)) continue;
      const v = e.values || [];
      lines.push([e.seq, e.boot, when(e), e.mono_ms, e.severity, e.code, v[0], v[1], v[2], e.text].map(csvCell).join(','));
    }
    const url = URL.createObjectURL(new Blob([lines.join('\r\n') + '\r\n'], { type: 'text/csv' }));
    const a = document.createElement('a');
    a.href = url;
    a.download = 'txctrl-events.csv';
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  });

  // ---- settings ------------------------------------------------------------------

  const LABELS = {
    bitrate: ['Video', 'Video bit rate (Mbit/s)'],
    profile: ['Video', 'H.264 profile'],
    audio: ['Video', 'Embedded audio'],
    tally: ['Tally', 'Tally mode'],
    intercom: ['Intercom', 'Intercom'],
    'mic-level': ['Intercom', 'Microphone level'],
    'phone-level': ['Intercom', 'Phone level'],
    'channel-freq': ['Wireless', 'Channel frequency (MHz)'],
    wds: ['Wireless', 'WDS'],
    ssid: ['Wireless', 'SSID'],
    passphrase: ['Wireless', 'Password'],
    'wds-mac1': ['Wireless', 'WDS MAC1'],
    ip: ['Network', 'Module IP address'],
    netmask: ['Network', 'Module netmask'],
    gateway: ['Network', 'Module gateway'],
    'codec-ip': ['Network', 'Codec local IP (from the next start)'],
  };

  async function loadSettings() {
    let r;
    try {
      r = await api('GET', '/api/v1/settings');
    } catch (e) {
      return;
    }
    if (!r.body.ok) {
      $('settings-error').textContent = errText(r);
      return;
    }
    $('settings-error').textContent = '';
    st.settings = r.body;
    drawSettings();
  }

  function drawSettings() {
    const s = st.settings.settings || {};
    const vals = st.settings.values || {}; // usage text (or the choices)
    const choices = st.settings.choices || {}; // the values a setting takes, when a list
    const groups = new Map();
    const order = Object.keys(LABELS).filter((n) => n in s).concat(Object.keys(s).filter((n) => !(n in LABELS)));
    for (const name of order) {
      const [g, label] = LABELS[name] || ['Other', name];
      if (!groups.has(g)) groups.set(g, []);
      groups.get(g).push([name, label]);
    }
    const frag = document.createDocumentFragment();
    for (const [g, items] of groups) {
      const fs = document.createElement('fieldset');
      const lg = document.createElement('legend');
      lg.textContent = g;
      fs.append(lg);
      for (const [name, label] of items) {
        const list = Array.isArray(choices[name]) ? choices[name] : Array.isArray(vals[name]) ? vals[name] : null;
        fs.append(settingRow(name, label, s[name], list, typeof vals[name] === 'string' ? vals[name] : ''));
      }
      frag.append(fs);
    }
    $('settings-forms').replaceChildren(frag);
  }

  function settingRow(name, label, value, choices, usage) {
    const f = document.createElement('form');
    f.className = 'setting';
    f.dataset.name = name;
    const id = 'set-' + name;
    const l = document.createElement('label');
    l.htmlFor = id;
    l.textContent = label;
    let input;
    if (choices) {
      input = document.createElement('select');
      for (const c of choices) input.append(new Option(c, c));
      if (!choices.some((c) => c.toLowerCase() === String(value).toLowerCase())) input.append(new Option(String(value), String(value)));
      input.value = choices.find((c) => c.toLowerCase() === String(value).toLowerCase()) || String(value);
    } else {
      input = document.createElement('input');
      input.type = 'text';
      input.value = value === undefined || value === null ? '' : String(value);
      input.maxLength = 128;
      input.spellcheck = false;
      input.autocomplete = 'off';
      if (usage) input.placeholder = usage;
    }
    input.id = id;
    input.name = 'value';
    const b = document.createElement('button');
    b.type = 'submit';
    b.textContent = 'Apply';
    const hint = document.createElement('span');
    hint.className = 'hint';
    hint.textContent = choices ? '' : usage;
    const msg = document.createElement('span');
    msg.className = 'msg';
    msg.setAttribute('role', 'status');
    msg.id = 'msg-' + name;
    f.append(l, input, b, hint, msg);
    f.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      msg.textContent = 'sending\u2026';
      msg.className = 'msg';
      input.removeAttribute('aria-invalid');
      b.disabled = true;
      let r;
      try {
        r = await api('POST', '/api/v1/settings', { name, value: input.value });
      } catch (e) {
        msg.textContent = '';
        b.disabled = false;
        return;
      }
      b.disabled = false;
      if (r.body.ok) {
        const v = r.body.value !== undefined ? r.body.value : input.value;
        if (choices) input.value = choices.find((c) => c.toLowerCase() === String(v).toLowerCase()) || input.value;
        else input.value = v;
        st.settings.settings[name] = v;
        msg.textContent = 'stored: ' + v + (r.body.default_wifi ? ' (became the default Wi-Fi block: ' + r.body.default_wifi + ')' : '');
        msg.className = 'msg ok';
      } else {
        msg.textContent = errText(r);
        msg.className = 'msg error';
        input.setAttribute('aria-invalid', 'true');
      }
    });
    return f;
  }

  // ---- firmware ------------------------------------------------------------------

  async function upload(kind, file, bar) {
    bar.max = file.size || 1;
    bar.value = 0;
    let off = 0;
    do {
      const part = file.slice(off, off + CHUNK);
      const r = await api('POST', '/api/v1/upload/' + kind + '?offset=' + off, part);
      if (!r.body.ok) throw new Error(kind + ': ' + errText(r));
      off += part.size;
      bar.value = off;
      $('fw-state').textContent = 'Sending the ' + kind + ': ' + Math.round((100 * off) / (file.size || 1)) + ' %';
    } while (off < file.size);
  }

  $('fw-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const k = $('fw-kernel').files[0];
    const a = $('fw-archive').files[0];
    const res = $('fw-result');
    res.textContent = '';
    res.className = '';
    if (!k && !a) {
      res.textContent = 'Choose the kernel image, the archive or both.';
      res.className = 'error';
      return;
    }
    $('fw-start').disabled = true;
    try {
      if (k) await upload('kernel', k, $('fw-kernel-progress'));
      if (a) await upload('archive', a, $('fw-archive-progress'));
      $('fw-state').textContent = 'Checking and writing on the unit (this takes minutes on the board)\u2026';
      const r = await api('POST', '/api/v1/update', { kernel: !!k, archive: !!a });
      $('fw-state').textContent = '';
      if (r.body.ok) {
        $('fw-form').reset();
        res.className = 'ok';
        res.textContent =
          r.body.result === 'rebooting'
            ? 'Update written: the unit restarts now.'
            : r.body.result === 'kernel'
              ? 'Kernel written: it runs from the next start.'
              : 'Done: ' + (r.body.text || r.body.result || 'ok');
      } else {
        res.className = 'error';
        res.textContent = 'Update failed: ' + errText(r);
      }
    } catch (e) {
      $('fw-state').textContent = '';
      if (!(e instanceof Lost)) {
        res.className = 'error';
        res.textContent = 'Update failed: ' + e.message;
      } else {
        res.className = 'error';
        res.textContent = 'The unit went away during the update.';
      }
    } finally {
      $('fw-start').disabled = false;
    }
  });

  // ---- system actions ------------------------------------------------------------

  const QUESTIONS = {
    'default-set': 'Default set? Every setting goes back to the factory value and the unit restarts.',
    reboot: 'System reboot? The unit restarts; the video link is down meanwhile.',
    'codec-reboot': 'Codec reboot? The video stops while the codec restarts.',
  };

  function confirmDialog(text) {
    return new Promise((resolve) => {
      const d = $('confirm');
      $('confirm-text').textContent = text;
      d.returnValue = '';
      d.addEventListener('close', () => resolve(d.returnValue === 'yes'), { once: true });
      d.showModal();
    });
  }

  for (const b of document.querySelectorAll('button[data-action]')) {
    b.addEventListener('click', async () => {
      const action = b.dataset.action;
      if (!(await confirmDialog(QUESTIONS[action]))) return;
      const out = $('action-result');
      let r;
      try {
        r = await api('POST', '/api/v1/action', { action });
      } catch (e) {
        return;
      }
      out.className = r.body.ok ? 'ok' : 'error';
      out.textContent = r.body.ok ? action + ': done; the unit carries it out now.' : errText(r);
    });
  }

  // ---- access --------------------------------------------------------------------

  $('pw-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const out = $('pw-result');
    out.className = 'error';
    const n = $('pw-new').value;
    if (n.length < 8 || n.length > 64) return void (out.textContent = 'The password needs 8 to 64 characters.');
    if (n !== $('pw-repeat').value) return void (out.textContent = 'The two new passwords differ.');
    let r;
    try {
      r = await api('POST', '/api/v1/password', { current: $('pw-current').value, new: n });
    } catch (e) {
      return;
    }
    if (r.body.ok) {
      $('pw-form').reset();
      out.className = 'ok';
      out.textContent = 'Password changed.';
    } else {
      out.textContent = errText(r);
    }
  });

  $('token-new').addEventListener('click', async () => {
    $('token-error').textContent = '';
    let r;
    try {
      r = await api('POST', '/api/v1/metrics-token');
    } catch (e) {
      return;
    }
    if (r.body.ok) {
      $('token').textContent = r.body.token;
      $('token-out').hidden = false;
    } else {
      $('token-error').textContent = errText(r);
    }
  });

  async function loadWebSettings() {
    let r;
    try {
      r = await api('GET', '/api/v1/web-settings');
    } catch (e) {
      return;
    }
    if (r.body.ok) $('metrics-open').checked = !!r.body.metrics_open;
  }

  $('metrics-open').addEventListener('change', async (ev) => {
    const want = ev.target.checked;
    const out = $('metrics-open-result');
    let r;
    try {
      r = await api('POST', '/api/v1/web-settings', { metrics_open: want });
    } catch (e) {
      return;
    }
    if (r.body.ok) {
      ev.target.checked = !!r.body.metrics_open;
      out.className = 'ok';
      out.textContent = r.body.metrics_open ? 'Metrics can be read without login.' : 'Metrics need a token or a login.';
    } else {
      ev.target.checked = !want;
      out.className = 'error';
      out.textContent = errText(r);
    }
  });

  showView('connecting');
  start();
})();
