// A js-libp2p peer driven by the interop tests: it prints JSON events on stdout
// and takes JSON commands on stdin, one per line.
//   node --import ./polyfill.mjs peer.mjs '{"listen":["/ip4/127.0.0.1/tcp/0"]}'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { multiaddr } from '@multiformats/multiaddr'
import { randomBytes } from 'node:crypto'
import { emit, serveCommands } from './line_commands.mjs'

const ECHO = '/test/echo/1.0.0'
const options = JSON.parse(process.argv[2] ?? '{}')

async function writeAll (stream, data, chunk = 65536) {
  for (let off = 0; off < data.length; off += chunk) {
    if (!stream.send(data.subarray(off, Math.min(off + chunk, data.length)))) await stream.onDrain()
  }
}

async function readAll (stream) {
  const parts = []
  let total = 0
  for await (const c of stream) {
    const b = c.subarray ? c.subarray() : c
    parts.push(b)
    total += b.length
  }
  return Buffer.concat(parts, total)
}

const node = await createLibp2p({
  addresses: { listen: options.listen ?? ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: { identify: identify(), ping: ping() }
})

await node.handle(ECHO, async (stream) => {
  try {
    for await (const c of stream) {
      if (!stream.send(c.subarray ? c.subarray() : c)) await stream.onDrain()
    }
    await stream.close()
  } catch (err) {
    emit({ event: 'echo_error', error: String(err) })
  }
}, { maxInboundStreams: 1024, maxOutboundStreams: 1024 })

// Counts what arrives and answers the total as 8 big-endian bytes.
await node.handle('/test/sink/1.0.0', async (stream) => {
  let total = 0n
  for await (const c of stream) total += BigInt(c.byteLength ?? c.length)
  const out = Buffer.alloc(8)
  out.writeBigUInt64BE(total)
  stream.send(out)
  await stream.close()
})

node.addEventListener('peer:connect', (e) => emit({ event: 'peer:connect', peer: e.detail.toString() }))
node.addEventListener('peer:disconnect', (e) => emit({ event: 'peer:disconnect', peer: e.detail.toString() }))

async function run (cmd) {
  switch (cmd.cmd) {
    case 'dial': {
      const conn = await node.dial(multiaddr(cmd.addr))
      return { peer: conn.remotePeer.toString() }
    }
    case 'ping': {
      const rtt = await node.services.ping.ping(multiaddr(cmd.addr))
      return { rtt }
    }
    case 'echo': {
      const streams = cmd.streams ?? 1
      const bytes = cmd.bytes ?? 1024
      const one = async () => {
        const stream = await node.dialProtocol(multiaddr(cmd.addr), cmd.protocol ?? ECHO, { maxOutboundStreams: 1024 })
        const data = randomBytes(bytes)
        const [, back] = await Promise.all([(async () => { await writeAll(stream, data); await stream.close() })(), readAll(stream)])
        if (!back.equals(data)) throw new Error(`echo mismatch: sent ${data.length} got ${back.length}`)
      }
      await Promise.all(Array.from({ length: streams }, one))
      return { streams, bytes }
    }
    case 'send': {
      // One stream: `bytes` to the sink, timed until the peer has counted them.
      const stream = await node.dialProtocol(multiaddr(cmd.addr), '/test/sink/1.0.0')
      const chunk = randomBytes(256 * 1024)
      const start = process.hrtime.bigint()
      const reply = readAll(stream)
      for (let sent = 0; sent < cmd.bytes; sent += chunk.length) {
        if (!stream.send(chunk)) await stream.onDrain()
      }
      await stream.close()
      const counted = (await reply).readBigUInt64BE(0)
      const ms = Number(process.hrtime.bigint() - start) / 1e6
      return { counted: Number(counted), ms }
    }
    case 'reset': {
      const stream = await node.dialProtocol(multiaddr(cmd.addr), cmd.protocol ?? ECHO)
      stream.send(randomBytes(100))
      stream.abort(new Error('test reset'))
      return {}
    }
    case 'peers':
      return { peers: node.getPeers().map(String) }
    case 'hangup':
      await node.hangUp(multiaddr(cmd.addr))
      return {}
    default:
      throw new Error(`unknown command ${cmd.cmd}`)
  }
}

serveCommands(node, run)
