// Adds up the results of the test runners into one closing line:
//   tests: N passed, N failed, N skipped
// Arguments: CTest JUnit files (*.xml) and Vitest JSON reports (*.json); a
// missing file counts as one failure (its runner did not finish).
import { existsSync, readFileSync } from "node:fs";

let passed = 0;
let failed = 0;
let skipped = 0;
for (const file of process.argv.slice(2)) {
  if (!existsSync(file)) {
    failed += 1;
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
  } else {
    const report = JSON.parse(text);
    passed += report.numPassedTests ?? 0;
    failed += (report.numFailedTests ?? 0) + (report.numFailedTestSuites ?? 0);
    skipped += (report.numPendingTests ?? 0) + (report.numTodoTests ?? 0);
  }
}
console.log(`tests: ${passed} passed, ${failed} failed, ${skipped} skipped`);
