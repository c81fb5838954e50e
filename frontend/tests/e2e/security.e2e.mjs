// What page script may do in the real application: both pages send nothing to an outside server
// (a fetch and an image pointed at a server of this test are refused by the pages' policy, and the
// server sees no request), and a frame inside a page gets no answer from the bridge, while the
// page's own calls keep working.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { withRig } from "./pages.mjs";

const REFUSED_FRAME = "refused: the call did not come from the page's own frame";

// In the page: a fetch and an image to `to`, each settling as "sent"/"loaded" or "refused", with the
// policy violations the page saw. Both settle only after a request that did leave was answered.
const REACH_OUT = `const [to, done] = arguments;
  const violations = [];
  document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
  const fetched = fetch(to + "/fetch?from=page").then(() => "sent", () => "refused");
  const imaged = new Promise((settle) => {
    const img = new Image();
    img.onload = () => settle("loaded");
    img.onerror = () => settle("refused");
    img.src = to + "/pixel.png?from=page";
  });
  Promise.all([fetched, imaged]).then(([fetch, image]) =>
    setTimeout(() => done({ fetch, image, violations: [...new Set(violations)].sort() }), 0));`;

// In the page: an about:blank frame (same origin as the page) calls the bridge directly.
const FRAME_CALL = `const done = arguments[arguments.length - 1];
  const f = document.createElement("iframe");
  document.body.appendChild(f);
  const w = f.contentWindow;
  const injected = typeof w.__TULOR__;
  w.webkit.messageHandlers.invoke.postMessage(JSON.stringify({ cmd: "auth_session", args: {} })).then(
    (v) => done({ injected, answer: "answered: " + JSON.stringify(v) }),
    (e) => done({ injected, answer: e && e.message !== undefined ? e.message : String(e) }));`;

async function outsideServer() {
  const seen = [];
  const server = createServer((req, res) => {
    seen.push(req.url);
    res.writeHead(200, { "Access-Control-Allow-Origin": "*", "Content-Type": "image/png" }).end();
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { seen, url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

export const journeys = [
  {
    name: "pages reach no outside server and frames inside them get no bridge",
    async run({ build, artifacts }) {
      await withRig({ build, artifacts, name: "security" }, async (rig) => {
        const outside = await outsideServer();
        try {
          for (const label of ["home", "main"]) {
            await rig.window(label);
            const got = await rig.driver.executeAsyncScript(REACH_OUT, outside.url);
            assert.deepEqual(got, { fetch: "refused", image: "refused", violations: ["connect-src", "img-src"] }, label);
          }
          assert.deepEqual(outside.seen, [], "the outside server got requests");
        } finally {
          await outside.close();
        }

        for (const label of ["home", "main"]) {
          await rig.window(label);
          const frame = await rig.driver.executeAsyncScript(FRAME_CALL);
          assert.deepEqual(frame, { injected: "undefined", answer: REFUSED_FRAME }, label);
        }
        assert.match(rig.appLog(), /bridge: call from a frame other than the page's own refused/);
        // The pages' own calls still go through, in both windows.
        assert.equal((await rig.invoke("home", "auth_session"))?.name, rig.user.name);
        assert.equal(typeof (await rig.invoke("main", "get_app_version")), "string");
      });
    },
  },
];
