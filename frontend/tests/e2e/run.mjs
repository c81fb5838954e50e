// Runs every journey (*.e2e.mjs in this folder, or the files given) against the real application.
// Each journey module exports `journeys`: a list of {name, run(ctx)}; ctx = {build, artifacts,
// automation}, where `automation` tells whether the build lets WebDriver drive it (journeys that need
// it are skipped otherwise; the refusal check runs on every build). Prints one line per journey and a
// closing "N passed, N failed, N skipped"; exits non-zero when any failed.
import { readdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { automationBuilt, buildDir } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const files = process.argv.slice(2).length
  ? process.argv.slice(2).map((f) => path.resolve(f))
  : readdirSync(here).filter((f) => f.endsWith(".e2e.mjs")).sort().map((f) => path.join(here, f));

const build = buildDir();
const ctx = {
  build,
  artifacts: path.resolve(process.env.TULOR_E2E_ARTIFACTS ?? path.join(build, "e2e-artifacts")),
  automation: automationBuilt(build),
};
let passed = 0, failed = 0, skipped = 0;
for (const file of files) {
  const { journeys } = await import(pathToFileURL(file).href);
  for (const j of journeys) {
    const label = `${path.basename(file)} › ${j.name}`;
    if (j.needsAutomation !== false && !ctx.automation) {
      console.log(`SKIP ${label} (the build has no TULOR_AUTOMATION)`);
      ++skipped;
      continue;
    }
    const t0 = Date.now();
    try {
      await j.run(ctx);
      console.log(`PASS ${label} (${((Date.now() - t0) / 1000).toFixed(1)} s)`);
      ++passed;
    } catch (e) {
      console.log(`FAIL ${label}\n${e?.stack ?? e}`);
      ++failed;
    }
  }
}
console.log(`e2e: ${passed} passed, ${failed} failed, ${skipped} skipped`);
process.exit(failed ? 1 : 0);
