// SPDX-License-Identifier: Apache-2.0
// Time from a slider release to the new image in lentora preview, measured in the browser: a 4K
// plate, the field-of-view slider dragged with the mouse in Chromium (headless), and for each drag
// the time from the last move to its proxy drawn and from the release to the full-resolution
// render drawn. The page's own clock takes both (the event's time stamp to the image drawn on the
// canvas). Baseline of the same run: lentora render --stats on the same plate with the same
// settings, at the proxy's downsample and at full resolution (its render time, no file I/O).
//
// Run by tools/bench-preview.sh, which installs puppeteer-core beside this file.
// Environment: LENTORA_PROGRAM, LENTORA_CHROMIUM, LENTORA_BENCH_RUNS (drags, default 9).
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import puppeteer from 'puppeteer-core';

const program = process.env.LENTORA_PROGRAM;
const chromium = process.env.LENTORA_CHROMIUM || '/usr/bin/chromium';
const runs = Number(process.env.LENTORA_BENCH_RUNS || 9);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const work = mkdtempSync(join(tmpdir(), 'lentora-preview-bench-'));
execFileSync(program, ['demo', join(work, 'demo')]);
execFileSync('oiiotool', [join(work, 'demo', 'chart.png'), '--resize', '3840x2160', '-o', join(work, 'plate.png')]);

const server = spawn(program, ['preview', 'plate.png'], { cwd: work, stdio: ['ignore', 'pipe', 'inherit'] });
const url = await new Promise((resolve) => {
  let out = '';
  server.stdout.on('data', (d) => {
    out += d;
    const m = out.match(/http:\/\/\S+token=[0-9a-f]{64}/);
    if (m) resolve(m[0]);
  });
});
const browser = await puppeteer.launch({
  executablePath: chromium,
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
});
const page = await browser.newPage();
await page.setViewport({ width: 1600, height: 900 });
await page.goto(url);
const idle = (kind) => page.waitForFunction(
  (k, s) => {
    const st = document.getElementById('status');
    return st.dataset.kind === k && st.dataset.busy === '0' && Number(st.dataset.seq) > s;
  },
  { timeout: 60000 }, kind, 0);
await idle('full');

const box = await (await page.$('#input-1')).boundingBox();
const y = box.y + box.height / 2;
const proxy = [];
const full = [];
let n = 0;
for (let i = 0; i < runs + 1; i++) {
  const from = box.x + box.width * (0.2 + 0.05 * (i % 5));
  await page.mouse.move(from, y);
  await page.mouse.down();
  await page.mouse.move(from + box.width * 0.3, y, { steps: 4 });
  await page.waitForFunction(() => {
    const st = document.getElementById('status');
    return st.dataset.kind === 'proxy' && st.dataset.busy === '0';
  }, { timeout: 60000 });
  const p = await page.evaluate(() => window.lentoraPreview.timings.at(-1));
  n = await page.evaluate(() => window.lentoraPreview.after.downsample);
  const seq = await page.$eval('#status', (e) => Number(e.dataset.seq));
  await page.mouse.up();
  await page.waitForFunction((s) => {
    const st = document.getElementById('status');
    return st.dataset.kind === 'full' && st.dataset.busy === '0' && Number(st.dataset.seq) > s;
  }, { timeout: 60000 }, seq);
  const f = await page.evaluate(() => window.lentoraPreview.timings.at(-1));
  if (i === 0) continue;  // warm-up
  proxy.push(p.ms);
  full.push(f.ms);
}
const fov = await page.$eval('#input-1', (e) => e.value);
await browser.close();
server.kill('SIGINT');

// The CLI's render time for the same settings, from --stats.
function cliRender(extra) {
  const times = [];
  for (let i = 0; i < runs; i++) {
    const out = execFileSync(program, ['render', 'plate.png', 'out.png', '--fov', fov, '--stats', ...extra], { cwd: work }).toString();
    times.push(1000 * Number(out.match(/render ([\d.]+) s/)[1]));
  }
  return median(times);
}
const cliProxy = cliRender(['--downsample', String(n)]);
const cliFull = cliRender([]);
rmSync(work, { recursive: true, force: true });

const row = (what, ms, base) => console.log(`${what.padEnd(44)} ${ms.toFixed(1).padStart(8)} ms  ${(ms / base).toFixed(2).padStart(6)}x`);
console.log(`4K plate 3840 x 2160, 8-bit RGBA; field of view ${fov}; ${runs} drags; medians`);
console.log(`${'figure'.padEnd(44)} ${'time'.padStart(11)}  ratio to the CLI's render of the same`);
row(`browser: move to proxy drawn (1/${n})`, median(proxy), cliProxy);
row(`lentora render --downsample ${n} (render only)`, cliProxy, cliProxy);
row('browser: release to full-resolution drawn', median(full), cliFull);
row('lentora render (render only)', cliFull, cliFull);
