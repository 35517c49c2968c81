// A js-libp2p peer for the identify and request-response interop tests, driven by
// JSON lines like peer.mjs. It answers CBOR requests on a test protocol (one record
// per stream direction) and can send such requests itself.
//   node --import ./polyfill.mjs identify_rr_peer.mjs
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { multiaddr } from '@multiformats/multiaddr'
import { encode, decode } from 'cborg'
import { emit, readAll, serveCommands } from './line_commands.mjs'

const RR = '/test/cbor-rr/1.0.0'

// Byte lists travel as CBOR arrays of small integers; keys in a Map keep their order.
function encodeRecord (entries) { return encode(new Map(entries)) }
function toPlain (value) { return value instanceof Map ? Object.fromEntries(value) : value }

const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: { identify: identify() }
})

await node.handle(RR, async (stream, connection) => {
  try {
    const request = toPlain(decode(await readAll(stream), { useMaps: true }))
    emit({ event: 'rr_request', peer: connection.remotePeer.toString(), request })
    const body = encodeRecord([
      ['accepted', true],
      ['payload', [...request.payload].reverse()],
      ['content_type', 'text/plain'],
      ['status', 200]
    ])
    stream.send(body)
    await stream.close()
  } catch (err) {
    emit({ event: 'rr_error', error: String(err) })
    stream.abort(err)
  }
})

node.addEventListener('peer:identify', (e) => {
  const r = e.detail
  emit({
    event: 'identified',
    peer: r.peerId.toString(),
    protocolVersion: r.protocolVersion,
    agentVersion: r.agentVersion,
    protocols: r.protocols,
    listenAddrs: r.listenAddrs.map(String),
    observedAddr: r.observedAddr ? r.observedAddr.toString() : null
  })
})

async function run (cmd) {
  switch (cmd.cmd) {
    case 'dial': {
      const conn = await node.dial(multiaddr(cmd.addr))
      return { peer: conn.remotePeer.toString() }
    }
    case 'rr_request': {
      const stream = await node.dialProtocol(multiaddr(cmd.addr), cmd.protocol ?? RR)
      stream.send(encodeRecord([
        ['from', node.peerId.toString()],
        ['payload', cmd.payload],
        ['timestamp', cmd.timestamp ?? 0],
        ['signature', []],
        ['msg_type', 'dm']
      ]))
      await stream.close()
      const response = toPlain(decode(await readAll(stream), { useMaps: true }))
      return { response }
    }
    default:
      throw new Error(`unknown command ${cmd.cmd}`)
  }
}

serveCommands(node, run)
