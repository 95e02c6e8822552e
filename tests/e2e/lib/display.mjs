import { spawn } from 'node:child_process';
import fs from 'node:fs';

// A test file shares nothing on the network with the files running beside it: the runner starts each in a
// namespace of its own (lib/run-files.mjs). A browser is never started in the runner's own.
function checkOwnNetwork() {
  const runner = process.env.PELLORA_E2E_RUNNER_NETWORK;
  if (runner && fs.readlinkSync('/proc/self/ns/net') === runner) {
    throw new Error('this test file runs in the test runner\'s network namespace, not one of its own (lib/own-network)');
  }
}

// An X display of its own for one browser, so that no other test's windows take its focus or hold up
// its start. Gives { display: ':N', process }; kill the process when done. The server never resets: by default
// it resets when its last client leaves and drops the connections it has then, such as that of a program
// restarting on the display.
export async function startXvfb(screen = '1280x900x24') {
  checkOwnNetwork();
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', screen, '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const number = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not start')), 20000);
    child.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) { clearTimeout(timer); resolve(text.trim()); }
    });
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`Xvfb ended with ${code}`)); });
  });
  return { display: `:${number}`, process: child };
}

