// Adds up the results of the test runners into one closing line:
//   tests: N passed, N failed, N skipped
// Arguments: CTest JUnit files (*.xml) and Vitest JSON reports (*.json); a
// missing file counts as one failure (its runner did not finish). The names
// of failed tests are listed above that line, so the end of a log says which.
import { existsSync, readFileSync } from "node:fs";

let passed = 0;
let failed = 0;
let skipped = 0;
const failures = [];
for (const file of process.argv.slice(2)) {
  if (!existsSync(file)) {
    failed += 1;
    failures.push(`${file}: no report (the runner did not finish)`);
    continue;
  }
  const text = readFileSync(file, "utf8");
  if (file.endsWith(".xml")) {
    const suite = text.match(/<testsuite\b[^>]*>/)?.[0] ?? "";
    const attr = (name) => Number(suite.match(new RegExp(`\\b${name}="(\\d+)"`))?.[1] ?? 0);
    const total = attr("tests");
    const bad = attr("failures") + attr("errors");
    const skip = attr("skipped") + attr("disabled");
    passed += total - bad - skip;
    failed += bad;
    skipped += skip;
    for (const m of text.matchAll(/<testcase\b([^>]*?)(?:\/>|>([\s\S]*?)<\/testcase>)/g)) {
      if (/<(failure|error)\b/.test(m[2] ?? "")) {
        failures.push(`native: ${m[1].match(/\bname="([^"]*)"/)?.[1] ?? "?"}`);
      }
    }
  } else {
    const report = JSON.parse(text);
    passed += report.numPassedTests ?? 0;
    // a file that failed without a failed test (its set-up, say) counts once;
    // Vitest's own suite count would add every describe block of a failed test
    failed += report.numFailedTests ?? 0;
    skipped += (report.numPendingTests ?? 0) + (report.numTodoTests ?? 0);
    for (const suite of report.testResults ?? []) {
      const where = String(suite.name ?? "").replace(process.cwd() + "/", "");
      const bad = (suite.assertionResults ?? []).filter((t) => t.status === "failed");
      for (const t of bad) failures.push(`${where}: ${t.fullName ?? t.title}`);
      if (suite.status === "failed" && bad.length === 0) {
        failed += 1;
        failures.push(`${where}: ${String(suite.message ?? "failed").split("\n")[0]}`);
      }
    }
  }
}
for (const line of failures) console.log(`FAILED ${line}`);
console.log(`tests: ${passed} passed, ${failed} failed, ${skipped} skipped`);
