// Runs test files with node's test runner, each file in a process of its own, E2E_JOBS files at once, each
// file given a time limit; what `node --test --test-concurrency=N --test-timeout=T files…` does on newer node.
// Debian 12's node (18) has no --test-timeout option, but its run() takes the limit, so this one way serves
// every node from 18 on.
//
//   node lib/run-files.mjs file.test.mjs…
//
// The report is node's own TAP, on a terminal as elsewhere; it ends with "# pass N" and "# fail N".
//
// Each file runs in a network namespace, with a session bus and X folders, of its own (lib/own-network): the
// runner starts every file with its node executable, which it takes from process.execPath when it starts the
// file, so that is pointed at the script that starts node there. The files see the runner's namespace in
// PELLORA_E2E_RUNNER_NETWORK, so that a browser start can tell when it has none of its own (lib/display.mjs).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { run } from 'node:test';
import { tap } from 'node:test/reporters';

// The time allowed is for a whole test file as much as for one test: a file that starts several launchers one
// after another can take minutes on a machine running other builds and test runs beside this one.
const fileTimeoutMs = 360_000;

const files = process.argv.slice(2);
if (files.length === 0) {
  console.error('run-files: no test file given');
  process.exit(2);
}
const jobs = Number.parseInt(process.env.E2E_JOBS ?? '4', 10);
if (!(jobs >= 1)) {
  console.error(`run-files: E2E_JOBS must be a whole number from 1 up, not "${process.env.E2E_JOBS}"`);
  process.exit(2);
}

process.env.PELLORA_E2E_NODE = process.execPath;
process.env.PELLORA_E2E_RUNNER_NETWORK = fs.readlinkSync('/proc/self/ns/net');
process.execPath = path.join(path.dirname(fileURLToPath(import.meta.url)), 'own-network');

const stream = run({ files, concurrency: jobs, timeout: fileTimeoutMs });
stream.on('test:fail', (data) => {
  if (data.todo === undefined || data.todo === false) process.exitCode = 1;
});
stream.compose(tap).pipe(process.stdout);
