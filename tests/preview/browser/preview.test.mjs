// SPDX-License-Identifier: Apache-2.0
// lentora preview in a real browser: Debian's Chromium, headless, driven by puppeteer-core. The
// program's own test chart is the input; the page's controls are checked against lentora info,
// a real mouse drag of the field-of-view slider against lentora render --downsample N, and the
// command box's command, run, against the page's last full-resolution render.
//
// Environment: LENTORA_PROGRAM (the built program), LENTORA_CHROMIUM (default /usr/bin/chromium),
// LENTORA_ARTEFACTS (folder for the screenshot; default the working folder).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, statSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { inflateSync } from 'node:zlib';
import puppeteer from 'puppeteer-core';

const program = process.env.LENTORA_PROGRAM;
const chromium = process.env.LENTORA_CHROMIUM || '/usr/bin/chromium';
const artefacts = process.env.LENTORA_ARTEFACTS || process.cwd();
assert.ok(program, 'LENTORA_PROGRAM names the lentora program');

// Decodes an 8-bit RGB or RGBA PNG without interlacing into RGBA bytes.
function decodePng(bytes) {
  assert.equal(bytes.toString('latin1', 1, 4), 'PNG');
  let offset = 8;
  let width = 0;
  let height = 0;
  let type = 0;
  const data = [];
  while (offset < bytes.length) {
    const length = bytes.readUInt32BE(offset);
    const kind = bytes.toString('latin1', offset + 4, offset + 8);
    const body = bytes.subarray(offset + 8, offset + 8 + length);
    if (kind === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      assert.equal(body[8], 8, '8 bits a channel');
      type = body[9];
      assert.ok(type === 2 || type === 6, 'RGB or RGBA');
      assert.equal(body[12], 0, 'not interlaced');
    } else if (kind === 'IDAT') {
      data.push(body);
    }
    offset += 12 + length;
  }
  const channels = type === 6 ? 4 : 3;
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const rows = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const src = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const row = rows.subarray(y * stride, (y + 1) * stride);
    const up = y > 0 ? rows.subarray((y - 1) * stride, y * stride) : Buffer.alloc(stride);
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? row[i - channels] : 0;
      const b = up[i];
      const c = i >= channels ? up[i - channels] : 0;
      let v = src[i];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      row[i] = v & 255;
    }
  }
  const rgba = Buffer.alloc(width * height * 4);
  for (let p = 0; p < width * height; p++) {
    for (let c = 0; c < 3; c++) rgba[p * 4 + c] = rows[p * channels + c];
    rgba[p * 4 + 3] = channels === 4 ? rows[p * channels + 3] : 255;
  }
  return { width, height, rgba };
}

// Count of bytes that differ between two pixel buffers of equal size.
function differing(a, b) {
  assert.equal(a.length, b.length, 'same size');
  let n = 0;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) n++;
  return n;
}

// Names, sizes and modification times of every file in a folder, as one text.
function listing(dir) {
  return readdirSync(dir, { recursive: true })
    .sort()
    .map((name) => {
      const s = statSync(join(dir, name));
      return `${name} ${s.size} ${s.mtimeMs}`;
    })
    .join('\n');
}

let work;
let server;
let serverExit;
let url;
let browser;
let page;
let untouched;

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'lentora-preview-'));
  execFileSync(program, ['demo', join(work, 'demo')]);
  untouched = listing(work);
  server = spawn(program, ['preview', 'demo/chart.png'], { cwd: work, stdio: ['ignore', 'pipe', 'pipe'] });
  serverExit = new Promise((resolve) => server.on('exit', (code, signal) => resolve({ code, signal })));
  let stderr = '';
  server.stderr.on('data', (d) => { stderr += d; });
  url = await new Promise((resolve, reject) => {
    let out = '';
    server.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64}/);
      if (m) resolve(m[0]);
    });
    server.on('exit', () => reject(new Error(`lentora preview ended: ${stderr}`)));
  });
  browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  page = await browser.newPage();
  page.on('pageerror', (e) => console.error('page error:', e.message));
  await page.setViewport({ width: 1280, height: 800 });
  await page.goto(url);
  await page.waitForSelector('#status[data-kind="full"][data-busy="0"]', { timeout: 30000 });
});

after(async () => {
  if (browser) await browser.close();
  if (server && server.exitCode === null) server.kill('SIGKILL');
  if (work) rmSync(work, { recursive: true, force: true });
});

// Waits until the page has drawn a full-resolution render newer than seq; returns its number.
async function fullRenderAfter(seq) {
  await page.waitForFunction(
    (s) => {
      const st = document.getElementById('status');
      return st.dataset.kind === 'full' && st.dataset.busy === '0' && Number(st.dataset.seq) > s;
    },
    { timeout: 30000 },
    seq,
  );
  return page.$eval('#status', (e) => Number(e.dataset.seq));
}

const currentSeq = () => page.$eval('#status', (e) => Number(e.dataset.seq));

test('the page lists the six controls with the names and ranges lentora info shows', async () => {
  const info = execFileSync(program, ['info']).toString();
  const declared = [...info.matchAll(/^ {2}(\d+)\. (.+)$/gm)].map((m) => m[2]);
  assert.equal(declared.length, 6);
  const names = await page.$$eval('#controls .control .name', (els) => els.map((e) => e.textContent));
  assert.deepEqual(names, declared);
  const fovRange = info.match(/range: (\S+) to (\S+) \(slider (\S+) to ([^,]+),/);
  const slider = await page.$eval('#input-1', (e) => ({ min: e.min, max: e.max }));
  assert.deepEqual(slider, { min: fovRange[3], max: fovRange[4] });
  const rangeText = await page.$eval('#control-1 .range', (e) => e.textContent);
  assert.ok(rangeText.startsWith(`${fovRange[1]} to ${fovRange[2]}`), rangeText);
  const kinds = await page.$$eval('#controls .control', (els) => els.map((e) => e.dataset.kind));
  assert.deepEqual(kinds, ['slider', 'checkbox', 'popup', 'point', 'checkbox', 'popup']);
  const choices = await page.$$eval('#input-6 option', (els) => els.map((e) => e.textContent));
  assert.deepEqual(choices, ['Off', 'Max 2X', 'Max 4X', 'Unlimited']);
});

test('the resize control is disabled until reverse is checked', async () => {
  assert.equal(await page.$eval('#input-6', (e) => e.disabled), true);
  await page.click('#input-2');
  await page.waitForFunction(() => !document.getElementById('input-6').disabled, { timeout: 10000 });
  await page.click('#input-2');
  await page.waitForFunction(() => document.getElementById('input-6').disabled, { timeout: 10000 });
  await fullRenderAfter(0);
});

test('dragging the field of view changes the image; the proxy equals lentora render --downsample N', async () => {
  const seq = await currentSeq();
  const initial = await page.evaluate(() => Array.from(window.lentoraPreview.after.pixels));
  const box = await (await page.$('#input-1')).boundingBox();
  const y = box.y + box.height / 2;
  await page.mouse.move(box.x + 2, y);
  await page.mouse.down();
  let proxy;
  try {
    await page.mouse.move(box.x + box.width * 0.75, y, { steps: 10 });
    // The proxy of the last step is drawn before the release asks for the full resolution. A
    // loaded machine can take long over it; the button is released whatever happens, so that
    // a failure here does not leave it pressed for the tests after this one.
    await page.waitForFunction(
      () => {
        const st = document.getElementById('status');
        return st.dataset.kind === 'proxy' && st.dataset.busy === '0';
      },
      { timeout: 60000 },
    );
    proxy = await page.evaluate(() => {
      const a = window.lentoraPreview.after;
      return { fov: a.params.c1, n: a.downsample, width: a.width, height: a.height, pixels: Array.from(a.pixels) };
    });
  } finally {
    await page.mouse.up();
  }
  await fullRenderAfter(seq);
  const fov = await page.$eval('#input-1', (e) => e.value);
  assert.ok(Number(fov) > 30, `the slider moved (${fov})`);
  assert.ok(proxy.n > 1, 'the proxy is downsampled');

  const shown = await page.evaluate(() => Array.from(window.lentoraPreview.after.pixels));
  assert.equal(shown.length, initial.length);
  assert.ok(differing(shown, initial) > shown.length / 10, 'the image changed');

  execFileSync(program, ['render', 'demo/chart.png', 'proxy.png', '--fov', proxy.fov, '--downsample', String(proxy.n)], { cwd: work });
  const expected = decodePng(readFileSync(join(work, 'proxy.png')));
  assert.deepEqual([proxy.width, proxy.height], [expected.width, expected.height]);
  assert.equal(differing(proxy.pixels, expected.rgba), 0, 'proxy pixels equal the downsampled render');
  rmSync(join(work, 'proxy.png'));
});

test('a refused value is shown in the page, and the page keeps working', async () => {
  const seq = await currentSeq();
  await page.$eval('#control-1 .number', (e) => {
    e.value = '500';
    e.dispatchEvent(new Event('change'));
  });
  await page.waitForFunction(() => !document.getElementById('error').hidden, { timeout: 10000 });
  const message = await page.$eval('#error', (e) => e.textContent);
  assert.match(message, /Field Of View \(FOV\): 500 is outside the accepted range/);
  await page.$eval('#control-1 .number', (e) => {
    e.value = '72.5';
    e.dispatchEvent(new Event('change'));
  });
  await fullRenderAfter(seq);
  assert.equal(await page.$eval('#error', (e) => e.hidden), true);
});

test('the command box, run, gives the pixels of the last full-resolution render', async () => {
  // Settings of every kind: reverse with the output grown, the host's cubic filter, and a
  // dragged centre.
  let seq = await currentSeq();
  await page.click('#input-2');
  await page.waitForFunction(() => !document.getElementById('input-6').disabled, { timeout: 10000 });
  seq = await fullRenderAfter(seq);
  await page.select('#input-6', '2');
  seq = await fullRenderAfter(seq);
  await page.select('#filter', 'cubic');
  seq = await fullRenderAfter(seq);
  const canvas = await (await page.$('#view')).boundingBox();
  await page.mouse.click(canvas.x + canvas.width * 0.45, canvas.y + canvas.height * 0.55);
  seq = await fullRenderAfter(seq);
  await page.waitForFunction(
    () => document.getElementById('command').textContent.includes('--center') &&
      document.getElementById('command').textContent.includes('max2x'),
    { timeout: 10000 },
  );
  const command = await page.$eval('#command', (e) => e.textContent);
  const python = await page.$eval('#python', (e) => e.textContent);
  assert.match(command, /^lentora render demo\/chart\.png demo\/chart_lentora\.png --fov 72\.5 --reverse --center [\d.]+,[\d.]+ --resize max2x --filter cubic$/);
  assert.match(python, /^lentora\.render\(image, fov=72\.5, reverse=True, center=\([\d.]+, [\d.]+\), resize="max2x", filter="cubic"\)$/);
  const last = await page.evaluate(() => {
    const a = window.lentoraPreview.after;
    return { width: a.width, height: a.height, n: a.downsample, pixels: Array.from(a.pixels) };
  });
  assert.equal(last.n, 1);
  const output = await page.$eval('#output-info', (e) => e.textContent);
  assert.match(output, new RegExp(`output ${last.width} x ${last.height}`));
  assert.ok(last.width > 1280, 'the output grew');

  await page.click('#grid');
  await page.$eval('#split', (e) => {
    e.value = '35';
    e.dispatchEvent(new Event('input'));
  });
  mkdirSync(artefacts, { recursive: true });
  await page.screenshot({ path: join(artefacts, 'preview-screenshot.png') });

  assert.equal(listing(work), untouched, 'the preview wrote nothing');
  execFileSync('bash', ['-c', command.replace(/^lentora /, `${JSON.stringify(program)} `)], { cwd: work });
  const rendered = decodePng(readFileSync(join(work, 'demo', 'chart_lentora.png')));
  assert.deepEqual([rendered.width, rendered.height], [last.width, last.height]);
  assert.equal(differing(last.pixels, rendered.rgba), 0, 'the command reproduces the full render');

  // At 100% the visible part alone is rendered, on the region path: the same pixels as that part
  // of the whole render.
  await page.select('#zoom', '1');
  seq = await fullRenderAfter(seq);
  const part = await page.evaluate(() => {
    const a = window.lentoraPreview.after;
    return { region: a.params.region, width: a.width, height: a.height, pixels: Array.from(a.pixels),
      output: window.lentoraPreview.state.output };
  });
  assert.ok(part.region, 'a region was asked for');
  const [left, top, right, bottom] = part.region.split(',').map(Number);
  assert.deepEqual([part.width, part.height], [right - left, bottom - top]);
  assert.ok(part.width < last.width, 'only a part is visible');
  const crop = [];
  for (let y = top; y < bottom; y++) {
    const start = ((y - part.output.top) * rendered.width + (left - part.output.left)) * 4;
    crop.push(...rendered.rgba.subarray(start, start + part.width * 4));
  }
  assert.equal(differing(part.pixels, crop), 0, 'the region equals that part of the whole render');
});

test('SIGINT stops the server cleanly', async () => {
  server.kill('SIGINT');
  const exit = await serverExit;
  assert.deepEqual(exit, { code: 0, signal: null });
});
