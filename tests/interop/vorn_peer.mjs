// A js-libp2p peer that speaks VORN's peer protocols, for the interop and
// multi-host tests: kad-dht on "/vorn/kad/1.0.0" (server mode), gossipsub,
// optional mDNS, and direct messages on "/vorn/dm/1.0.0" in VORN's CBOR form.
// Every inbound direct request is printed as an event and answered with the
// accepted response; commands (JSON lines, see line_commands.mjs) send requests,
// read name records by a hand-written kad GET_VALUE and show encoder bytes.
//   node --import ./polyfill.mjs vorn_peer.mjs '{"listen":["/ip4/0.0.0.0/tcp/0"],"mdns":true}'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { gossipsub } from '@libp2p/gossipsub'
import { mdns } from '@libp2p/mdns'
import { peerIdFromString } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'
import { decode } from 'cborg'
import { emit, readAll, serveCommands } from './line_commands.mjs'

const DM = '/vorn/dm/1.0.0'
const KAD = '/vorn/kad/1.0.0'
const options = JSON.parse(process.argv[2] ?? '{}')
const utf8 = new TextEncoder()
const fromUtf8 = new TextDecoder()

// --- VORN's CBOR form: text-keyed maps in field order, shortest heads, byte
// lists as arrays of small unsigned integers (RFC 8949 heads written by hand so
// that the bytes match the C++ encoder exactly).

function head (major, value) {
  const v = BigInt(value)
  const m = major << 5
  if (v <= 23n) return [m | Number(v)]
  if (v <= 0xffn) return [m | 24, Number(v)]
  if (v <= 0xffffn) return [m | 25, Number(v >> 8n), Number(v & 0xffn)]
  const wide = v <= 0xffffffffn ? 4 : 8
  const out = [m | (wide === 4 ? 26 : 27)]
  for (let i = wide - 1; i >= 0; i--) out.push(Number((v >> BigInt(8 * i)) & 0xffn))
  return out
}
const text = (s) => { const b = utf8.encode(s); return [...head(3, b.length), ...b] }
const byteList = (bytes) => [...head(4, bytes.length), ...[...bytes].flatMap((b) => (b <= 23 ? [b] : [0x18, b]))]
const integer = (t) => (t >= 0 ? head(0, t) : head(1, -1n - BigInt(t)))

function encodeRequest ({ from, payload, timestamp, signature = [], msgType }) {
  return Uint8Array.from([
    0xa5,
    ...text('from'), ...text(from),
    ...text('payload'), ...byteList(payload),
    ...text('timestamp'), ...integer(timestamp),
    ...text('signature'), ...byteList(signature),
    ...text('msg_type'), ...text(msgType)
  ])
}

function encodeResponse ({ accepted, payload = [], contentType = '', status }) {
  return Uint8Array.from([
    0xa4,
    ...text('accepted'), accepted ? 0xf5 : 0xf4,
    ...text('payload'), ...byteList(payload),
    ...text('content_type'), ...text(contentType),
    ...text('status'), ...head(0, status)
  ])
}

const ACCEPTED = encodeResponse({ accepted: true, status: 200 })
const hex = (bytes) => Buffer.from(bytes).toString('hex')
const fromHex = (h) => Uint8Array.from(Buffer.from(h, 'hex'))

function decodeRecord (bytes) {
  const value = decode(bytes, { useMaps: true })
  if (!(value instanceof Map)) throw new Error('record is not a map')
  return value
}

// --- kad-dht wire messages (libp2p kad-dht protobuf), just what GET_VALUE needs.

function varint (n) {
  const out = []
  while (n >= 0x80) { out.push((n & 0x7f) | 0x80); n = Math.floor(n / 128) }
  out.push(n)
  return out
}

function readVarint (buf, pos) {
  let value = 0
  let scale = 1
  for (;;) {
    if (pos >= buf.length) return null
    const b = buf[pos++]
    value += (b & 0x7f) * scale
    if (b < 0x80) return [value, pos]
    scale *= 128
    if (scale > 2 ** 49) throw new Error('varint too long')
  }
}

// Field number -> list of raw values (numbers for varints, Buffers for bytes).
function protobufFields (buf) {
  const fields = new Map()
  let pos = 0
  while (pos < buf.length) {
    const tag = readVarint(buf, pos)
    if (!tag) throw new Error('truncated field tag')
    pos = tag[1]
    const [number, wire] = [Math.floor(tag[0] / 8), tag[0] & 7]
    let value
    if (wire === 0) {
      const v = readVarint(buf, pos)
      if (!v) throw new Error('truncated varint')
      value = v[0]; pos = v[1]
    } else if (wire === 2) {
      const len = readVarint(buf, pos)
      if (!len || len[1] + len[0] > buf.length) throw new Error('truncated bytes field')
      value = buf.subarray(len[1], len[1] + len[0]); pos = len[1] + len[0]
    } else {
      throw new Error(`unexpected wire type ${wire}`)
    }
    if (!fields.has(number)) fields.set(number, [])
    fields.get(number).push(value)
  }
  return fields
}

// One length-prefixed kad message out, the first one back.
async function kadGetValue (peer, key) {
  const body = [0x08, 0x01, 0x12, ...varint(key.length), ...key] // type GET_VALUE, key
  const stream = await node.dialProtocol(peer, KAD)
  stream.send(Uint8Array.from([...varint(body.length), ...body]))
  await stream.close()
  let buf = Buffer.alloc(0)
  for await (const c of stream) {
    buf = Buffer.concat([buf, Buffer.from(c.subarray ? c.subarray() : c)])
    const len = readVarint(buf, 0)
    if (len && buf.length >= len[1] + len[0]) {
      const message = protobufFields(buf.subarray(len[1], len[1] + len[0]))
      const record = message.get(3)?.[0]
      if (!record) return { found: false, closer: message.get(8)?.length ?? 0 }
      const fields = protobufFields(record)
      return {
        found: true,
        key: hex(fields.get(1)?.[0] ?? []),
        value: fromUtf8.decode(fields.get(2)?.[0] ?? new Uint8Array())
      }
    }
  }
  throw new Error('kad stream ended before a whole response')
}

// --- the node

const services = {
  identify: identify(),
  ping: ping(),
  dht: kadDHT({ protocol: KAD, clientMode: false, peerInfoMapper: passthroughMapper }),
  pubsub: gossipsub({ D: 2, Dlo: 1, Dhi: 4, Dout: 1, allowPublishToZeroTopicPeers: true, fallbackToFloodsub: false })
}

const node = await createLibp2p({
  addresses: { listen: options.listen ?? ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  peerDiscovery: options.mdns ? [mdns({ interval: options.mdnsInterval ?? 1000 })] : [],
  services
})

node.addEventListener('peer:discovery', (e) => {
  emit({ event: 'discovered', peer: e.detail.id.toString(), addrs: e.detail.multiaddrs.map(String) })
})
node.services.pubsub.addEventListener('message', (e) => {
  emit({ event: 'gossip', topic: e.detail.topic, data: fromUtf8.decode(e.detail.data) })
})

await node.handle(DM, async (stream, connection) => {
  try {
    const request = decodeRecord(await readAll(stream))
    const payload = Uint8Array.from(request.get('payload') ?? [])
    emit({
      event: 'dm_request',
      peer: connection.remotePeer.toString(),
      from: request.get('from'),
      msg_type: request.get('msg_type') ?? 'dm',
      timestamp: Number(request.get('timestamp')),
      payload: [...payload],
      payload_text: fromUtf8.decode(payload)
    })
    stream.send(ACCEPTED)
    await stream.close()
  } catch (err) {
    emit({ event: 'dm_error', error: String(err?.message ?? err) })
    stream.abort(err)
  }
})

// A peer id text (dialled through the peer store, e.g. after mDNS) or a multiaddr.
const target = (cmd) => (cmd.addr ? multiaddr(cmd.addr) : peerIdFromString(cmd.peer))

async function sendRequest (cmd) {
  const msgType = cmd.msg_type ?? 'dm'
  const payload = cmd.payload ?? [...utf8.encode(cmd.text ?? cmd.path ?? '')]
  const stream = await node.dialProtocol(target(cmd), DM)
  stream.send(encodeRequest({
    from: node.peerId.toString(),
    payload,
    timestamp: cmd.timestamp ?? Math.floor(Date.now() / 1000),
    msgType
  }))
  await stream.close()
  const raw = await readAll(stream)
  const response = decodeRecord(raw)
  const body = Uint8Array.from(response.get('payload') ?? [])
  return {
    response_hex: hex(raw),
    accepted: response.get('accepted'),
    status: response.get('status') ?? 0,
    content_type: response.get('content_type') ?? '',
    body: fromUtf8.decode(body),
    body_length: body.length
  }
}

async function run (cmd) {
  switch (cmd.cmd) {
    case 'dial': {
      const conn = await node.dial(target(cmd))
      return { peer: conn.remotePeer.toString() }
    }
    case 'send':
      return sendRequest(cmd)
    case 'kad_get':
      return kadGetValue(target(cmd), fromHex(cmd.key))
    case 'encode': {
      const r = cmd.request
      const s = cmd.response
      return {
        request: hex(encodeRequest({ from: r.from, payload: r.payload, timestamp: r.timestamp, signature: r.signature, msgType: r.msg_type })),
        response: hex(encodeResponse({ accepted: s.accepted, payload: s.payload, contentType: s.content_type, status: s.status }))
      }
    }
    case 'subscribe':
      node.services.pubsub.subscribe(cmd.topic)
      return {}
    case 'publish': {
      const r = await node.services.pubsub.publish(cmd.topic, utf8.encode(cmd.data))
      return { recipients: r.recipients.map(String) }
    }
    case 'connections':
      return { peers: node.getConnections().map((c) => c.remotePeer.toString()) }
    default:
      throw new Error(`unknown command ${cmd.cmd}`)
  }
}

serveCommands(node, run)
