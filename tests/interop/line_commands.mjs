// The JSON-line loop shared by the js peers of the interop tests: one command
// object per stdin line, one reply per command ({id, ok, ...} on stdout), events
// printed as they happen. Closing stdin stops the node and the process.
import { createInterface } from 'node:readline'

export function emit (obj) { process.stdout.write(JSON.stringify(obj) + '\n') }

// Reads a stream to its end as one Buffer.
export async function readAll (stream) {
  const parts = []
  for await (const c of stream) parts.push(Buffer.from(c.subarray ? c.subarray() : c))
  return Buffer.concat(parts)
}

// `run(cmd)` returns the reply's fields or throws; "quit" is handled here.
// Prints the "ready" event that the C++ side waits for.
export function serveCommands (node, run) {
  const lines = createInterface({ input: process.stdin })
  lines.on('line', (line) => {
    if (!line.trim()) return
    let cmd
    try {
      cmd = JSON.parse(line)
    } catch {
      emit({ ok: false, error: 'command is not JSON' })
      return
    }
    if (cmd.cmd === 'quit') {
      node.stop().finally(() => {
        emit({ id: cmd.id, ok: true })
        process.exit(0)
      })
      return
    }
    Promise.resolve().then(() => run(cmd)).then(
      (result) => emit({ id: cmd.id, ok: true, ...result }),
      (err) => emit({ id: cmd.id, ok: false, error: String(err?.message ?? err) })
    )
  })
  lines.on('close', () => { node.stop().then(() => process.exit(0)) })
  emit({ event: 'ready', peer: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })
}
