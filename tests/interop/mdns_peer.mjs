// A js-libp2p peer that only discovers over mDNS, for the mDNS interop test.
// It prints JSON lines: {"event":"ready",...} once listening, then one
// {"event":"discovered",...} per peer:discovery event.
//   node --import ./polyfill.mjs mdns_peer.mjs '{"listen":["/ip4/0.0.0.0/tcp/0"],"interval":1000}'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { mdns } from '@libp2p/mdns'

const options = JSON.parse(process.argv[2] ?? '{}')

function emit (obj) { process.stdout.write(JSON.stringify(obj) + '\n') }

const node = await createLibp2p({
  addresses: { listen: options.listen ?? ['/ip4/0.0.0.0/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  peerDiscovery: [mdns({ interval: options.interval ?? 1000 })]
})

node.addEventListener('peer:discovery', (e) => {
  emit({ event: 'discovered', peer: e.detail.id.toString(), addrs: e.detail.multiaddrs.map((a) => a.toString()) })
})

emit({ event: 'ready', peer: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })

process.stdin.on('end', async () => { await node.stop(); process.exit(0) })
process.stdin.resume()
