// SPDX-License-Identifier: Apache-2.0
// The preview page: builds one control per declared parameter from /api/session, keeps the enable
// states and the command box current through /api/state, asks for a proxy render while a control
// moves and for a full-resolution render of the visible part when it is released, and draws the
// result with the grid, the before/after split and the lens centre.
'use strict';

const token = new URLSearchParams(location.search).get('token') || '';
const $ = (id) => document.getElementById(id);

const app = {
  session: null,   // /api/session
  state: null,     // the last /api/state
  values: {},      // control index -> value text; absent = the declared default
  frame: 0,
  after: null,     // the last render drawn: {pixels, width, height, originX, originY, downsample, kind, bitmap}
  before: null,    // the source frame, downsampled
  renderSeq: 0,
  renderAbort: null,
  stateSeq: 0,
  timings: [],     // {kind, ms}: from the event that asked for a render to its image drawn
  pan: null,       // 100% zoom: world position at the view's top-left
};
window.lentoraPreview = app;

function api(path, params, signal) {
  const query = new URLSearchParams(params);
  return fetch(`${path}?${query}`, { headers: { 'X-Lentora-Token': token }, signal, cache: 'no-store' });
}

async function failure(res) {
  try {
    const body = await res.json();
    return body.error || `HTTP ${res.status}`;
  } catch (e) {
    return `HTTP ${res.status}`;
  }
}

function showError(message) {
  const box = $('error');
  box.textContent = message;
  box.hidden = !message;
}

function setStatus(text, attrs) {
  const s = $('status');
  s.textContent = text;
  for (const [k, v] of Object.entries(attrs || {})) s.dataset[k] = v;
}

// The request parameters of the current values, frame and the host's filter.
function controlParams() {
  const p = {};
  for (const [index, text] of Object.entries(app.values)) p['c' + index] = text;
  p.frame = String(app.frame);
  p.filter = $('filter').value;
  return p;
}

function control(index) {
  return app.session.controls.find((c) => c.index === index);
}

// A number as lentora info prints it: at most eight significant digits.
function shown(v) {
  return String(Number(Number(v).toPrecision(8)));
}

function decimals(c) {
  return Math.max(0, Math.min(6, c.precision));
}

// ---- controls ----

function buildControls() {
  const box = $('controls');
  box.textContent = '';
  for (const c of app.session.controls) {
    const row = document.createElement('div');
    row.className = 'control';
    row.id = `control-${c.index}`;
    row.dataset.index = c.index;
    row.dataset.kind = c.kind;
    const name = document.createElement('label');
    name.className = 'name';
    name.textContent = c.name;
    const range = document.createElement('span');
    range.className = 'range';
    row.append(name);
    if (c.kind === 'slider') {
      const step = Math.pow(10, -decimals(c));
      range.textContent = `${shown(c.min)} to ${shown(c.max)}, default ${shown(c.default)}`;
      const slider = Object.assign(document.createElement('input'),
        { type: 'range', min: c.sliderMin, max: c.sliderMax, step, value: c.default });
      const number = Object.assign(document.createElement('input'),
        { type: 'number', min: c.min, max: c.max, step, value: c.default });
      slider.className = 'input';
      number.className = 'number';
      name.htmlFor = slider.id = `input-${c.index}`;
      slider.addEventListener('input', (e) => {
        number.value = slider.value;
        app.values[c.index] = slider.value;
        changed(false, e.timeStamp);
      });
      slider.addEventListener('change', (e) => {
        app.values[c.index] = slider.value;
        changed(true, e.timeStamp);
      });
      number.addEventListener('change', (e) => {
        slider.value = number.value;
        app.values[c.index] = number.value;
        changed(true, e.timeStamp);
      });
      row.append(range, slider, number);
    } else if (c.kind === 'checkbox') {
      const box = Object.assign(document.createElement('input'), { type: 'checkbox', checked: c.default !== 0 });
      box.className = 'input';
      name.htmlFor = box.id = `input-${c.index}`;
      range.textContent = `default ${c.default !== 0 ? 'on' : 'off'}`;
      box.addEventListener('change', (e) => {
        app.values[c.index] = box.checked ? 'on' : 'off';
        changed(true, e.timeStamp);
      });
      row.append(box, range);
    } else if (c.kind === 'popup') {
      const select = document.createElement('select');
      select.className = 'input';
      name.htmlFor = select.id = `input-${c.index}`;
      c.choices.forEach((choice, i) => {
        select.append(new Option(choice, String(i + 1), false, i + 1 === c.default));
      });
      range.textContent = `default ${c.choices[c.default - 1] || ''}`;
      select.addEventListener('change', (e) => {
        app.values[c.index] = select.value;
        changed(true, e.timeStamp);
      });
      row.append(select, range);
    } else if (c.kind === 'point') {
      range.textContent = `pixels; default ${c.defaultX}%, ${c.defaultY}% of the frame`;
      const pair = document.createElement('div');
      pair.className = 'pair';
      const x = Object.assign(document.createElement('input'), { type: 'number', step: 0.5 });
      const y = Object.assign(document.createElement('input'), { type: 'number', step: 0.5 });
      x.className = 'x';
      y.className = 'y';
      name.htmlFor = x.id = `input-${c.index}`;
      const reset = Object.assign(document.createElement('button'), { type: 'button', textContent: 'Reset' });
      const onChange = (e) => {
        app.values[c.index] = `${x.value},${y.value}`;
        changed(true, e.timeStamp);
      };
      x.addEventListener('change', onChange);
      y.addEventListener('change', onChange);
      reset.addEventListener('click', (e) => {
        delete app.values[c.index];
        showPoint(c);
        changed(true, e.timeStamp);
      });
      pair.append(x, y, reset);
      row.append(range, pair);
    }
    box.append(row);
  }
  for (const c of app.session.controls) if (c.kind === 'point') showPoint(c);
}

// The lens centre in full-resolution pixels: the value given, else the declared default.
function pointValue(c) {
  const text = app.values[c.index];
  if (text !== undefined) {
    const [x, y] = text.split(',').map(Number);
    return { x, y };
  }
  const w = app.state ? app.state.width : app.session.width;
  const h = app.state ? app.state.height : app.session.height;
  return { x: (c.defaultX / 100) * w, y: (c.defaultY / 100) * h };
}

function showPoint(c) {
  const row = $(`control-${c.index}`);
  const p = pointValue(c);
  row.querySelector('.x').value = String(Math.round(p.x * 10) / 10);
  row.querySelector('.y').value = String(Math.round(p.y * 10) / 10);
}

function applyState(state) {
  app.state = state;
  for (const { index, enabled } of state.controls) {
    const row = $(`control-${index}`);
    if (!row) continue;
    row.classList.toggle('disabled', !enabled);
    for (const input of row.querySelectorAll('input, select, button')) input.disabled = !enabled;
  }
  const o = state.output;
  $('output-info').textContent =
    `Input ${state.width} x ${state.height}; output ${o.width} x ${o.height}, ` +
    `origin ${-o.left},${-o.top}`;
  $('command').textContent = state.command;
  $('python').textContent = state.python;
}

async function refreshState() {
  const seq = ++app.stateSeq;
  try {
    const res = await api('/api/state', controlParams());
    if (seq !== app.stateSeq) return;
    if (!res.ok) {
      showError(await failure(res));
      return;
    }
    applyState(await res.json());
    showError('');
  } catch (e) {
    if (seq === app.stateSeq) showError('The preview server cannot be reached; was it stopped?');
  }
}

// ---- rendering ----

function viewSize() {
  const canvas = $('view');
  const dpr = window.devicePixelRatio || 1;
  return { w: Math.max(1, Math.round(canvas.clientWidth * dpr)), h: Math.max(1, Math.round(canvas.clientHeight * dpr)) };
}

// The host's downsample that makes the frame fit the view.
function proxyFactor() {
  const v = viewSize();
  const w = app.state ? app.state.width : app.session.width;
  const h = app.state ? app.state.height : app.session.height;
  return Math.max(1, Math.ceil(Math.max(w / v.w, h / v.h)));
}

function outputRect() {
  if (app.state) return app.state.output;
  return { left: 0, top: 0, width: app.session.width, height: app.session.height };
}

// world (full-resolution input-layer pixels) to view pixels: screen = (world - origin) * scale
function viewTransform() {
  const v = viewSize();
  const o = outputRect();
  if ($('zoom').value === 'fit') {
    const scale = Math.min(v.w / o.width, v.h / o.height);
    return { scale, x0: o.left - (v.w / scale - o.width) / 2, y0: o.top - (v.h / scale - o.height) / 2, v };
  }
  if (!app.pan) app.pan = { x: o.left + o.width / 2 - v.w / 2, y: o.top + o.height / 2 - v.h / 2 };
  return { scale: 1, x0: app.pan.x, y0: app.pan.y, v };
}

// The visible part of the output at full resolution, or null when all of it is visible.
function visibleRegion() {
  if ($('zoom').value === 'fit') return null;
  const t = viewTransform();
  const o = outputRect();
  const left = Math.max(o.left, Math.floor(t.x0));
  const top = Math.max(o.top, Math.floor(t.y0));
  const right = Math.min(o.left + o.width, Math.ceil(t.x0 + t.v.w / t.scale));
  const bottom = Math.min(o.top + o.height, Math.ceil(t.y0 + t.v.h / t.scale));
  if (right <= left || bottom <= top) return null;
  return `${left},${top},${right},${bottom}`;
}

async function pixelsOf(res) {
  const h = (name) => Number(res.headers.get(`X-Lentora-${name}`));
  const width = h('Width');
  const height = h('Height');
  const buffer = await res.arrayBuffer();
  const pixels = new Uint8ClampedArray(buffer);
  const bitmap = await createImageBitmap(new ImageData(pixels, width, height),
    { premultiplyAlpha: 'premultiply', colorSpaceConversion: 'none' });
  return { pixels, width, height, originX: h('Origin-X'), originY: h('Origin-Y'), downsample: h('Downsample'), bitmap };
}

async function render(kind, since, attempt = 0) {
  if (app.renderAbort) app.renderAbort.abort();
  const abort = new AbortController();
  app.renderAbort = abort;
  const seq = ++app.renderSeq;
  const params = controlParams();
  if (kind === 'proxy') {
    params.downsample = String(proxyFactor());
  } else {
    params.downsample = '1';
    const region = visibleRegion();
    if (region) params.region = region;
  }
  setStatus(`rendering ${kind}`, { busy: '1' });
  try {
    const res = await api('/api/render', params, abort.signal);
    if (res.status === 409) {
      // The server orders renders as their requests arrive. A request this page aborted can
      // reach it after the newest one and supersede it there; the newest is then asked again
      // (the stale one is cancelled by it), so that the last setting is always drawn.
      if (seq !== app.renderSeq) return;
      if (attempt < 4) {
        await render(kind, since, attempt + 1);
      } else {
        setStatus('superseded by another page of this preview', { busy: '0', seq: String(seq), kind });
      }
      return;
    }
    if (!res.ok) {
      if (seq === app.renderSeq) {
        showError(await failure(res));
        setStatus('error', { busy: '0', seq: String(seq), kind });
      }
      return;
    }
    const image = await pixelsOf(res);
    if (seq !== app.renderSeq) return;
    image.kind = kind;
    image.params = params;
    app.after = image;
    draw();
    const ms = performance.now() - since;
    app.timings.push({ kind, ms });
    showError('');
    setStatus(`${kind} ${image.width} x ${image.height} in ${Math.round(ms)} ms`,
      { busy: '0', seq: String(seq), kind });
  } catch (e) {
    if (e.name === 'AbortError') return;
    if (seq === app.renderSeq) {
      showError('The preview server cannot be reached; was it stopped?');
      setStatus('error', { busy: '0', seq: String(seq), kind });
    }
  }
}

async function loadBefore() {
  const params = { frame: String(app.frame), downsample: String(proxyFactor()) };
  try {
    const res = await api('/api/source', params);
    if (!res.ok) {
      showError(await failure(res));
      return;
    }
    app.before = await pixelsOf(res);
    draw();
  } catch (e) {
    showError('The preview server cannot be reached; was it stopped?');
  }
}

// A control moved (release = false: still moving) or was set: the enable states and the command
// follow, a proxy shows it at once, and on release the visible part follows at full resolution.
function changed(release, since) {
  const t = since === undefined ? performance.now() : since;
  refreshState();
  if (release) {
    render('full', t);
  } else {
    render('proxy', t);
  }
}

// ---- drawing ----

function drawImage(ctx, t, image, worldLeft, worldTop) {
  const n = image.downsample;
  ctx.drawImage(image.bitmap, (worldLeft - t.x0) * t.scale, (worldTop - t.y0) * t.scale,
    image.width * n * t.scale, image.height * n * t.scale);
}

function draw() {
  const canvas = $('view');
  const t = viewTransform();
  if (canvas.width !== t.v.w || canvas.height !== t.v.h) {
    canvas.width = t.v.w;
    canvas.height = t.v.h;
  }
  const ctx = canvas.getContext('2d');
  ctx.imageSmoothingEnabled = t.scale < 1;
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  const split = (Number($('split').value) / 100) * canvas.width;
  if (app.after) {
    ctx.save();
    ctx.beginPath();
    ctx.rect(split, 0, canvas.width - split, canvas.height);
    ctx.clip();
    const a = app.after;
    drawImage(ctx, t, a, -a.originX * a.downsample, -a.originY * a.downsample);
    ctx.restore();
  }
  if (app.before && split > 0) {
    ctx.save();
    ctx.beginPath();
    ctx.rect(0, 0, split, canvas.height);
    ctx.clip();
    drawImage(ctx, t, app.before, 0, 0);
    ctx.restore();
    ctx.strokeStyle = '#ffffff';
    ctx.lineWidth = 1;
    ctx.beginPath();
    ctx.moveTo(split + 0.5, 0);
    ctx.lineTo(split + 0.5, canvas.height);
    ctx.stroke();
  }
  const w = app.state ? app.state.width : app.session.width;
  const h = app.state ? app.state.height : app.session.height;
  if ($('grid').checked) {
    // Straight lines, a tenth of the frame apart, over the whole output: whatever the lens
    // bends or straightens shows against them.
    const o = outputRect();
    const step = Math.max(w, h) / 10;
    ctx.strokeStyle = 'rgba(95, 179, 255, 0.75)';
    ctx.lineWidth = 1;
    ctx.beginPath();
    for (let x = Math.ceil(o.left / step) * step; x <= o.left + o.width; x += step) {
      const sx = Math.round((x - t.x0) * t.scale) + 0.5;
      ctx.moveTo(sx, (o.top - t.y0) * t.scale);
      ctx.lineTo(sx, (o.top + o.height - t.y0) * t.scale);
    }
    for (let y = Math.ceil(o.top / step) * step; y <= o.top + o.height; y += step) {
      const sy = Math.round((y - t.y0) * t.scale) + 0.5;
      ctx.moveTo((o.left - t.x0) * t.scale, sy);
      ctx.lineTo((o.left + o.width - t.x0) * t.scale, sy);
    }
    ctx.stroke();
  }
  ctx.strokeStyle = 'rgba(255, 255, 255, 0.5)';
  ctx.strokeRect((0 - t.x0) * t.scale + 0.5, (0 - t.y0) * t.scale + 0.5, w * t.scale, h * t.scale);
  const point = app.session.controls.find((c) => c.kind === 'point');
  if (point) {
    const p = pointValue(point);
    const sx = (p.x - t.x0) * t.scale;
    const sy = (p.y - t.y0) * t.scale;
    ctx.strokeStyle = '#ffcc33';
    ctx.lineWidth = 2;
    ctx.beginPath();
    ctx.arc(sx, sy, 8, 0, 2 * Math.PI);
    ctx.moveTo(sx - 14, sy);
    ctx.lineTo(sx + 14, sy);
    ctx.moveTo(sx, sy - 14);
    ctx.lineTo(sx, sy + 14);
    ctx.stroke();
  }
}

// ---- the view: dragging the centre, panning at 100%, the frame ----

function setupView() {
  const canvas = $('view');
  let dragging = false;
  const moveCentre = (e, release) => {
    const point = app.session.controls.find((c) => c.kind === 'point');
    if (!point) return;
    const row = $(`control-${point.index}`);
    if (row.classList.contains('disabled')) return;
    const rect = canvas.getBoundingClientRect();
    const dpr = window.devicePixelRatio || 1;
    const t = viewTransform();
    const x = ((e.clientX - rect.left) * dpr) / t.scale + t.x0;
    const y = ((e.clientY - rect.top) * dpr) / t.scale + t.y0;
    app.values[point.index] = `${Math.round(x * 10) / 10},${Math.round(y * 10) / 10}`;
    showPoint(point);
    draw();
    changed(release, e.timeStamp);
  };
  canvas.addEventListener('pointerdown', (e) => {
    dragging = true;
    canvas.setPointerCapture(e.pointerId);
    moveCentre(e, false);
  });
  canvas.addEventListener('pointermove', (e) => {
    if (dragging) moveCentre(e, false);
  });
  canvas.addEventListener('pointerup', (e) => {
    if (!dragging) return;
    dragging = false;
    moveCentre(e, true);
  });
  canvas.addEventListener('wheel', (e) => {
    if ($('zoom').value === 'fit' || !app.pan) return;
    e.preventDefault();
    app.pan.x += e.deltaX;
    app.pan.y += e.deltaY;
    draw();
    clearTimeout(app.panTimer);
    app.panTimer = setTimeout(() => render('full', performance.now()), 150);
  }, { passive: false });
  $('zoom').addEventListener('change', (e) => {
    app.pan = null;
    draw();
    render('full', e.timeStamp);
  });
  $('filter').addEventListener('change', (e) => changed(true, e.timeStamp));
  $('grid').addEventListener('change', draw);
  $('split').addEventListener('input', draw);
  $('frame').addEventListener('input', () => {
    $('frame-value').textContent = $('frame').value;
  });
  $('frame').addEventListener('change', (e) => {
    app.frame = Number($('frame').value);
    loadBefore();
    changed(true, e.timeStamp);
  });
  let resizeTimer = 0;
  window.addEventListener('resize', () => {
    draw();
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => {
      loadBefore();
      render('full', performance.now());
    }, 200);
  });
  for (const button of document.querySelectorAll('[data-copy]')) {
    button.addEventListener('click', async () => {
      const text = $(button.dataset.copy).textContent;
      try {
        await navigator.clipboard.writeText(text);
        button.textContent = 'Copied';
      } catch (e) {
        const range = document.createRange();
        range.selectNodeContents($(button.dataset.copy));
        getSelection().removeAllRanges();
        getSelection().addRange(range);
        button.textContent = 'Selected';
      }
      setTimeout(() => { button.textContent = 'Copy'; }, 1200);
    });
  }
}

async function start() {
  try {
    const res = await api('/api/session', {});
    if (!res.ok) {
      showError(await failure(res));
      setStatus('error', { busy: '0' });
      return;
    }
    app.session = await res.json();
  } catch (e) {
    showError('The preview server cannot be reached; was it stopped?');
    setStatus('error', { busy: '0' });
    return;
  }
  const s = app.session;
  $('title').textContent = `${s.effect}: ${s.input}`;
  document.title = `Lentora preview: ${s.input}`;
  if (s.frames) {
    app.frame = s.frames.first;
    Object.assign($('frame'), { min: s.frames.first, max: s.frames.last, value: s.frames.first });
    $('frame-value').textContent = String(s.frames.first);
    $('frame-row').hidden = false;
  }
  buildControls();
  setupView();
  await refreshState();
  loadBefore();
  render('full', performance.now());
}

start();
