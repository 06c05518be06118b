// Adds up the results of the test runners into one closing line:
//   tests: N passed, N failed, N skipped
// Arguments: CTest JUnit files (*.xml) and Vitest JSON reports (*.json); a
// missing file counts as one failure (its runner did not finish). The names
// of failed tests are listed above that line with the start of their error,
// so the end of a log says which failed and why.
import { existsSync, readFileSync } from "node:fs";

let passed = 0;
let failed = 0;
let skipped = 0;
const failures = [];

/** The first lines of an error message, without colours, short enough for a log's tail. */
function reason(message) {
  const text = String(message ?? "")
    // eslint-disable-next-line no-control-regex -- terminal colours
    .replace(/\x1b\[[0-9;]*m/g, "")
    .replace(/&quot;/g, '"')
    .replace(/&lt;/g, "<")
    .replace(/&gt;/g, ">")
    .replace(/&amp;/g, "&")
    .split("\n")
    .map((l) => l.trim())
    .filter((l) => l && !l.startsWith("at "))
    .slice(0, 3)
    .join(" | ");
  return text.length > 600 ? text.slice(0, 600) + "…" : text;
}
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
      const body = m[2] ?? "";
      if (/<(failure|error)\b/.test(body)) {
        // CTest says only "Failed"; the test's own output says where and why
        const out = body.match(/<system-out>([\s\S]*?)<\/system-out>/)?.[1] ?? "";
        const lines = out.split("\n");
        const at = lines.findIndex((l) => /Failure|FAILED|error|Error/.test(l));
        const why = reason(at >= 0 ? lines.slice(at, at + 4).join("\n") : body.match(/message="([^"]*)"/)?.[1]);
        failures.push(`native: ${m[1].match(/\bname="([^"]*)"/)?.[1] ?? "?"}${why ? ` — ${why}` : ""}`);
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
      for (const t of bad) {
        const why = reason((t.failureMessages ?? [])[0]);
        failures.push(`${where}: ${t.fullName ?? t.title}${why ? ` — ${why}` : ""}`);
      }
      if (suite.status === "failed" && bad.length === 0) {
        failed += 1;
        failures.push(`${where}: ${String(suite.message ?? "failed").split("\n")[0]}`);
      }
    }
  }
}
for (const line of failures) console.log(`FAILED ${line}`);
console.log(`tests: ${passed} passed, ${failed} failed, ${skipped} skipped`);
