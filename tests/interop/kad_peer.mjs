// A js-libp2p peer with the kad-dht service for the Kademlia interop tests,
// driven like peer.mjs: JSON events on stdout, JSON commands on stdin.
//   node --import ./polyfill.mjs kad_peer.mjs '{"protocol":"/test/kad/1.0.0"}'
// Record keys need a "/namespace/" prefix; the "test" namespace accepts every value.
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { peerIdFromString } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'
import { emit, serveCommands } from './line_commands.mjs'

const options = JSON.parse(process.argv[2] ?? '{}')
const encoder = new TextEncoder()
const decoder = new TextDecoder()

const node = await createLibp2p({
  addresses: { listen: options.listen ?? ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: {
    identify: identify(),
    ping: ping(),
    dht: kadDHT({
      protocol: options.protocol ?? '/ipfs/kad/1.0.0',
      clientMode: false,
      peerInfoMapper: passthroughMapper,
      validators: { test: async () => {} },
      selectors: { test: () => 0 }
    })
  }
})

const dht = node.services.dht

async function run (cmd) {
  switch (cmd.cmd) {
    case 'dial': {
      const conn = await node.dial(multiaddr(cmd.addr))
      return { peer: conn.remotePeer.toString() }
    }
    case 'add_peer': {
      // Without identify on the other side, tell the DHT directly who speaks it.
      const id = peerIdFromString(cmd.peer)
      await node.peerStore.merge(id, { multiaddrs: [multiaddr(cmd.addr)], protocols: [options.protocol] })
      await dht.routingTable.add(id)
      return { size: dht.routingTable.size }
    }
    case 'find_node': {
      const key = peerIdFromString(cmd.peer).toMultihash().bytes
      const peers = new Set()
      const responders = new Set()
      for await (const e of dht.getClosestPeers(key)) {
        if (e.name === 'FINAL_PEER') peers.add(e.peer.id.toString())
        if (e.name === 'PEER_RESPONSE') {
          responders.add(e.from.toString())
          for (const p of e.closer) peers.add(p.id.toString())
        }
      }
      return { peers: [...peers], responders: [...responders] }
    }
    case 'put': {
      let sent = 0
      for await (const e of dht.put(encoder.encode(cmd.key), encoder.encode(cmd.value))) {
        if (e.name === 'PEER_RESPONSE') sent++
      }
      return { responses: sent }
    }
    case 'get': {
      const values = []
      for await (const e of dht.get(encoder.encode(cmd.key))) {
        if (e.name === 'VALUE') values.push({ from: e.from.toString(), value: decoder.decode(e.value) })
      }
      return { values }
    }
    case 'routing':
      return { size: dht.routingTable.size }
    default:
      throw new Error(`unknown command ${cmd.cmd}`)
  }
}

serveCommands(node, run)
