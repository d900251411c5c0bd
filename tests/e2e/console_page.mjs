// Drives the console page in Debian's chromium for test_console_page.py. Each browser ("A", "B", ...)
// is its own chromium with a fresh profile, so each has its own cookies. Commands arrive as JSON lines
// on standard input; each answer is one JSON line on standard output:
//   {"cmd": "goto", "browser": "A", "url": "..."}        load a URL, wait for the page to settle
//   {"cmd": "reload", "browser": "A"}                     reload, wait for the page to settle
//   {"cmd": "wait_view", "browser": "A", "view": "gone"}  wait until that view shows
//   {"cmd": "click", "browser": "A", "selector": "#create-pairing"}
//                                                         click an action button, wait until the action
//                                                         and the status read after it are done; with
//                                                         "confirm": true or false, answer the page's
//                                                         confirmation first; "#run-doctor" waits for
//                                                         the 诊断 report instead
//   {"cmd": "screenshot", "browser": "A", "path": "...", "width": 390, "height": 844}
//                                                         resize the window and save a full-page PNG
//   {"cmd": "new_tab", "browser": "A", "url": "..."}      open the URL in a new tab of the same browser
//                                                         (same cookies, its own sessionStorage); the
//                                                         tab becomes the browser's page
//   {"cmd": "wait_selector", "browser": "A", "selector": "..."}
//                                                         wait until an element matches (the page reads
//                                                         the status every 3 seconds)
//   {"cmd": "visit", "browser": "A", "url": "..."}       load any page without waiting for the console
//   {"cmd": "focus", "browser": "A", "selector": "..."}   give an element keyboard focus
//   {"cmd": "wait_refresh", "browser": "A"}               wait for the page's next status read
//   {"cmd": "close"}                                      close every browser and end
// An answer is {"ok": true, "page": <snapshot>} or {"ok": false, "error": "..."}. A snapshot tells the
// visible view, the text of every data-field, the address, the QR images and what the page logged.
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

const npmDir = process.env.VELMORA_NPM_DIR;
if (!npmDir) throw new Error("VELMORA_NPM_DIR is not set");
const { chromium } = createRequire(join(npmDir, "package.json"))("playwright-core");

const ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--no-first-run",
  "--disable-component-update",
  "--disable-sync",
];
const SETTLE_MS = 15000;

const browsers = new Map();  // name -> {context, page, profile, log}

async function browser(name) {
  if (browsers.has(name)) return browsers.get(name);
  const profile = mkdtempSync(join(tmpdir(), "vl-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ARGS,  // the fresh profile folder becomes --user-data-dir
  });
  const page = context.pages()[0] || (await context.newPage());
  const entry = { context, page, profile, log: [] };
  page.on("console", (m) => {
    if (m.type() === "error" || m.type() === "warning") entry.log.push(`${m.type()}: ${m.text()}`);
  });
  page.on("pageerror", (e) => entry.log.push(`pageerror: ${e.message}`));
  browsers.set(name, entry);
  return entry;
}

// The page has settled when it has traded any link in its address and read its first status.
async function settle(page) {
  await page.waitForFunction(() => {
    return document.documentElement.getAttribute("data-state") === "idle" &&
      !window.location.hash.startsWith("#bootstrap=");
  }, null, { timeout: SETTLE_MS });
}

async function snapshot(entry) {
  const page = entry.page;
  const state = await page.evaluate(() => {
    const view = ["loading", "main", "gone"].find((v) => {
      const el = document.getElementById("view-" + v);
      return el && !el.hidden;
    }) || null;
    const fields = {};
    for (const el of document.querySelectorAll("[data-field]")) fields[el.getAttribute("data-field")] = el.textContent;
    const qr = [...document.querySelectorAll("#pairings img")].map((img) => img.getAttribute("src"));
    // Per pairing, the visible texts of its QR verification cell.
    const proofs = [...document.querySelectorAll("#pairings dd.proof")].map((dd) =>
      [...dd.children].filter((c) => !c.hidden).map((c) => c.textContent).join(" "));
    return {
      view,
      fields,
      qr,
      proofs,
      names: [...document.querySelectorAll("#pairings [data-pairing] dd:nth-of-type(2)")].map((dd) => dd.textContent),
      gone: document.getElementById("view-gone").innerText,
      actionMessage: document.getElementById("action-message").textContent,
      buttons: [...document.querySelectorAll("button[data-action]")].map((b) => b.getAttribute("data-action")),
      autostartSwitch: document.getElementById("autostart-switch").checked,
      confirmShown: !document.getElementById("confirm").hidden,
      overflowX: document.documentElement.scrollWidth > window.innerWidth,
      focused: document.activeElement ? document.activeElement.id || document.activeElement.getAttribute("data-action") : null,
      pairings: document.querySelectorAll("#pairings [data-pairing]").length,
      devices: document.querySelectorAll("#devices [data-device]").length,
      doctor: [...document.querySelectorAll("#doctor [data-check]")].map((li) =>
        [li.getAttribute("data-check"), li.getAttribute("data-status")]),
      doctorSummary: document.getElementById("doctor-summary").textContent,
    };
  });
  return { ...state, url: page.url(), log: entry.log.slice() };
}

async function run(msg) {
  if (msg.cmd === "close") {
    for (const entry of browsers.values()) {
      await entry.context.close().catch(() => {});
      rmSync(entry.profile, { recursive: true, force: true });
    }
    browsers.clear();
    return null;
  }
  const entry = await browser(msg.browser);
  if (msg.cmd === "goto") {
    await entry.page.goto(msg.url, { waitUntil: "load" });
    await settle(entry.page);
  } else if (msg.cmd === "reload") {
    await entry.page.reload({ waitUntil: "load" });
    await settle(entry.page);
  } else if (msg.cmd === "wait_view") {
    await entry.page.waitForFunction((v) => {
      const el = document.getElementById("view-" + v);
      return el && !el.hidden;
    }, msg.view, { timeout: msg.timeout_ms || SETTLE_MS });
  } else if (msg.cmd === "wait_selector") {
    await entry.page.waitForSelector(msg.selector, { timeout: msg.timeout_ms || SETTLE_MS });
  } else if (msg.cmd === "click" && msg.selector === "#run-doctor") {
    // The 诊断 runs apart from the actions: its end is marked by data-doctor.
    await entry.page.evaluate(() => document.documentElement.removeAttribute("data-doctor"));
    await entry.page.click(msg.selector);
    await entry.page.waitForSelector('html[data-doctor="done"]', { timeout: msg.timeout_ms || 60000 });
  } else if (msg.cmd === "click") {
    await entry.page.evaluate(() => document.documentElement.removeAttribute("data-action"));
    await entry.page.click(msg.selector);
    if (msg.confirm === true || msg.confirm === false) {
      await entry.page.waitForSelector("#confirm:not([hidden])", { timeout: SETTLE_MS });
      await entry.page.click(msg.confirm ? "#confirm-ok" : "#confirm-cancel");
    }
    await entry.page.waitForFunction(() => document.documentElement.getAttribute("data-action") === "done",
      null, { timeout: msg.timeout_ms || 30000 });
  } else if (msg.cmd === "visit") {
    await entry.page.goto(msg.url, { waitUntil: "load" });
    return { url: entry.page.url() };
  } else if (msg.cmd === "focus") {
    await entry.page.focus(msg.selector);
  } else if (msg.cmd === "wait_refresh") {
    const before = await entry.page.evaluate(() => document.getElementById("live-text").textContent);
    await entry.page.waitForFunction((t) => document.getElementById("live-text").textContent !== t, before,
      { timeout: msg.timeout_ms || SETTLE_MS });
  } else if (msg.cmd === "screenshot") {
    await entry.page.setViewportSize({ width: msg.width || 1280, height: msg.height || 900 });
    await entry.page.waitForTimeout(200);  // layout after the resize
    await entry.page.evaluate(() => window.scrollTo(0, 0));  // the sticky message line in its place
    await entry.page.screenshot({ path: msg.path, fullPage: true });
  } else if (msg.cmd === "new_tab") {
    const tab = await entry.context.newPage();
    tab.on("console", (m) => {
      if (m.type() === "error" || m.type() === "warning") entry.log.push(`${m.type()}: ${m.text()}`);
    });
    tab.on("pageerror", (e) => entry.log.push(`pageerror: ${e.message}`));
    entry.page = tab;
    await tab.goto(msg.url, { waitUntil: "load" });
    await settle(tab);
  } else {
    throw new Error(`unknown command ${msg.cmd}`);
  }
  return await snapshot(entry);
}

const input = createInterface({ input: process.stdin });
for await (const line of input) {
  if (!line.trim()) continue;
  let answer;
  let msg = {};
  try {
    msg = JSON.parse(line);
    answer = { ok: true, page: await run(msg) };
  } catch (e) {
    answer = { ok: false, error: String(e && e.stack ? e.stack : e) };
  }
  process.stdout.write(JSON.stringify(answer) + "\n");
  if (msg.cmd === "close") break;
}
process.exit(0);
