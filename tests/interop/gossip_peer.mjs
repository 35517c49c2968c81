// A js-libp2p peer with gossipsub, driven by the interop tests: JSON events on
// stdout, JSON commands on stdin, one per line.
//   node --import ./polyfill.mjs gossip_peer.mjs '{"listen":["/ip4/127.0.0.1/tcp/0"]}'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { gossipsub } from '@libp2p/gossipsub'
import { multiaddr } from '@multiformats/multiaddr'
import { emit, serveCommands } from './line_commands.mjs'

const options = JSON.parse(process.argv[2] ?? '{}')

const node = await createLibp2p({
  addresses: { listen: options.listen ?? ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: {
    identify: identify(),
    pubsub: gossipsub({
      allowPublishToZeroTopicPeers: options.allowPublishToZeroTopicPeers ?? false,
      heartbeatInterval: options.heartbeatInterval ?? 1000,
      fallbackToFloodsub: false
    })
  }
})

node.services.pubsub.addEventListener('message', (e) => {
  const m = e.detail
  emit({
    event: 'message',
    topic: m.topic,
    data: new TextDecoder().decode(m.data),
    from: m.from?.toString() ?? null,
    type: m.type
  })
})
node.services.pubsub.addEventListener('subscription-change', (e) => {
  for (const s of e.detail.subscriptions) {
    emit({ event: 'subscription', peer: e.detail.peerId.toString(), topic: s.topic, subscribe: s.subscribe })
  }
})

async function run (cmd) {
  const pubsub = node.services.pubsub
  switch (cmd.cmd) {
    case 'dial': {
      const conn = await node.dial(multiaddr(cmd.addr))
      return { peer: conn.remotePeer.toString() }
    }
    case 'subscribe':
      pubsub.subscribe(cmd.topic)
      return {}
    case 'publish': {
      const r = await pubsub.publish(cmd.topic, new TextEncoder().encode(cmd.data))
      return { recipients: r.recipients.map(String) }
    }
    case 'subscribers':
      return { peers: pubsub.getSubscribers(cmd.topic).map(String) }
    case 'mesh':
      return { peers: pubsub.getMeshPeers(cmd.topic) }
    default:
      throw new Error(`unknown command ${cmd.cmd}`)
  }
}

serveCommands(node, run)
