// Draws docs/trace.png: a card trace opened in the Performance panel of the
// DevTools that ship inside Chromium, zoomed onto one exchange and with one
// event selected so that its details show. Kept so the picture can be made
// again when the trace changes.
//
//   KEZ_SIM_TRACE=/tmp/run.json KEZ_SIM_FAULTS=flip=53:5:3 bash scripts/run.sh multicast
//   npm install --prefix /tmp/trace-picture puppeteer-core
//   NODE_PATH=/tmp/trace-picture/node_modules node docs/trace-picture.mjs \
//       /tmp/run.json docs/trace.png 'captured damaged'
//
// The window opens 20 cycles before the first exchange word of the trace and
// spans 1000 cycles, the narrowest window the panel allows.
import {createRequire} from 'node:module';
import {readFileSync} from 'node:fs';

const require = createRequire(import.meta.url);
const puppeteer = require('puppeteer-core');

const [trace, out, eventName] = process.argv.slice(2);
if (!trace || !out || !eventName) {
  console.error('usage: node docs/trace-picture.mjs TRACE.json OUT.png EVENT-NAME');
  process.exit(2);
}
const fail = message => {
  console.error(`trace-picture: ${message}`);
  process.exit(1);
};
let text, firstWord;
try {
  text = readFileSync(trace, 'utf8');
  firstWord = Math.min(
      ...JSON.parse(text).traceEvents.filter(e => e.cat === 'exchange').map(e => e.ts));
} catch (error) {
  fail(`${trace}: ${error.message}`);
}
if (!Number.isFinite(firstWord)) fail(`${trace}: no exchange word in the trace`);
const windowStart = firstWord - 20;
const pause = ms => new Promise(resolve => setTimeout(resolve, ms));

const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox'],
  defaultViewport: {width: 1600, height: 1000},
});
try {
  const page = await browser.newPage();
  // The browser serves its DevTools pages on its debugging port; the panel
  // fetches the trace itself and may only fetch from that origin, so the
  // trace is answered there from memory.
  const origin = `http://127.0.0.1:${new URL(browser.wsEndpoint()).port}`;
  const traceUrl = `${origin}/kez-trace.json`;
  await page.setRequestInterception(true);
  page.on('request', request => request.url() === traceUrl ?
          request.respond({status: 200, contentType: 'application/json', body: text}) :
          request.continue());
  await page.goto(`${origin}/devtools/trace_app.html?loadTimelineFromURL=${traceUrl}`);
  await page.waitForFunction(async () => {
    const bounds = await import('/devtools/services/trace_bounds/trace_bounds.js');
    return bounds.TraceBounds.BoundsManager.instance().state() !== null;
  }, {timeout: 60000, polling: 250});
  await pause(2000);

  await page.evaluate(async (start) => {
    const bounds = await import('/devtools/services/trace_bounds/trace_bounds.js');
    const model = await import('/devtools/models/trace/trace.js');
    bounds.TraceBounds.BoundsManager.instance().setTimelineVisibleWindow(
        model.Helpers.Timing.traceWindowFromMicroSeconds(start, start + 1000));
    const timeline = await import('/devtools/panels/timeline/timeline.js');
    const chart =
        timeline.TimelinePanel.TimelinePanel.instance().getFlameChart().getMainFlameChart();
    // Expanding a process adds its threads' groups, so go round until all are open.
    for (let round = 0; round < 3; ++round) {
      chart.timelineData().groups.forEach((group, index) => {
        if (!group.expanded) chart.expandGroup(index, true);
      });
    }
  }, windowStart);
  await pause(1500);

  const hideSidebar = await page.$('pierce/devtools-button[aria-label="Hide sidebar"]') ??
      await page.$('pierce/button[aria-label="Hide sidebar"]');
  if (hideSidebar) {
    await hideSidebar.click();
    await pause(1000);
  }

  const at = await page.evaluate(async (name) => {
    const timeline = await import('/devtools/panels/timeline/timeline.js');
    const chart =
        timeline.TimelinePanel.TimelinePanel.instance().getFlameChart().getMainFlameChart();
    const count = chart.timelineData().entryStartTimes.length;
    for (let index = 0; index < count; ++index) {
      if (chart.dataProvider.entryTitle(index) === name) return chart.entryIndexToCoordinates(index);
    }
    return null;
  }, eventName);
  if (!at) fail(`${trace}: no event named "${eventName}"`);
  await page.mouse.click(at.x + 0.8, at.y + 6);
  await pause(1500);
  // Give the details of the selected event room: drag the split between the
  // tracks and the details upwards.
  await page.mouse.move(1200, 798);
  await page.mouse.down();
  await page.mouse.move(1200, 560, {steps: 10});
  await page.mouse.up();
  await page.mouse.move(at.x + 0.8, at.y + 6);
  await pause(1000);
  await page.screenshot({path: out});
} finally {
  await browser.close();
}
