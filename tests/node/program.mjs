// The programs a test runs (kelhost, panelsim), their lines as they print them, and a wait
// for a condition: shared by the tests that drive kelhost serve from node.
import { spawn } from 'node:child_process';

// Until `check` holds, looking every `every` ms for at most `limit` ms; what it last returned.
export async function eventually(check, limit = 20000, every = 50) {
  const end = Date.now() + limit;
  for (;;) {
    const value = await check();
    if (value || Date.now() > end) return value;
    await new Promise((resolve) => setTimeout(resolve, every));
  }
}

// A program's lines as it prints them.
export class Program {
  constructor(command, args) {
    this.lines = [];
    this.child = spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe'] });
    this.ended = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    let partial = '';
    const take = (chunk) => {
      partial += chunk.toString();
      const lines = partial.split('\n');
      partial = lines.pop();
      this.lines.push(...lines);
    };
    this.child.stdout.on('data', take);
    this.child.stderr.on('data', take);
  }
  async line(pattern, limit = 20000) {
    return eventually(() => this.lines.find((line) => pattern.test(line)), limit);
  }
  send(text) {
    this.child.stdin.write(text + '\n');
  }
  async stop(signal = 'SIGTERM') {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill(signal);
    return this.ended;
  }
}
