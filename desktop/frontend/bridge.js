// The command bridge: calls to the program's commands and the events it sends, one wrapper per
// command.

const pending = new Map();
const listeners = new Map();
// Ids start at random so that a late answer meant for a page that was reloaded cannot settle a
// call of the new page.
let nextCallId = Math.floor(Math.random() * 2 ** 40) + 1;

window.__ravelnet = {
    settle(id, ok, value) {
        const call = pending.get(id);
        if (!call) {
            return;
        }
        pending.delete(id);
        if (ok) {
            call.resolve(value);
        } else {
            call.reject(value);
        }
    },
    event(name, payload) {
        const set = listeners.get(name);
        if (set) {
            for (const cb of Array.from(set)) {
                try {
                    cb({ event: name, payload });
                } catch (e) {
                    console.error(`listener of ${name} failed`, e);
                }
            }
        }
    },
};

// Calls a command of the program; resolves with its result or rejects with the error text.
export function invoke(cmd, args = {}) {
    return new Promise((resolve, reject) => {
        const id = nextCallId++;
        pending.set(id, { resolve, reject });
        try {
            window.webkit.messageHandlers.ravelnet.postMessage(JSON.stringify({ id, cmd, args }));
        } catch (e) {
            pending.delete(id);
            reject("the command bridge is not available");
        }
    });
}

// Subscribes to an event of the program; returns the unsubscribe function. The callback
// receives {event, payload}.
export function listen(event, cb) {
    if (!listeners.has(event)) {
        listeners.set(event, new Set());
    }
    const set = listeners.get(event);
    const entry = (e) => cb(e);
    set.add(entry);
    return () => set.delete(entry);
}

export const Events = {
    SidecarReady: "sidecar://ready",
    SidecarExited: "sidecar://exited",
    SidecarAdopted: "sidecar://adopted",
    PeersUpdated: "peers://updated",
    StatsUpdated: "stats://updated",
    RoutesUpdated: "routes://updated",
    MessageIncoming: "messages://incoming",
};

// One wrapper per command, arguments by position.
export const commandApi = {
    startDaemon: (config) => invoke("start_daemon", { config: config ?? null }),
    stopDaemon: () => invoke("stop_daemon"),
    daemonStatus: () => invoke("daemon_status"),
    nodeInfo: () => invoke("node_info"),
    sidecarLogs: () => invoke("sidecar_logs"),
    peersList: () => invoke("peers_list"),
    peerAdd: (endpoint) => invoke("peer_add", { endpoint }),
    peerRemove: (endpoint) => invoke("peer_remove", { endpoint }),
    peersStats: () => invoke("peers_stats"),
    routesSnapshot: () => invoke("routes_snapshot"),
    sendMessage: (destination, topicB64, payloadB64) =>
        invoke("send_message", { destination, topicB64, payloadB64 }),
    replyMessage: (id, destination, topicB64, payloadB64) =>
        invoke("reply_message", { id, destination, topicB64, payloadB64 }),
    messageStatus: (id) => invoke("message_status", { id }),
    inboxMessages: () => invoke("inbox_messages"),
    inboxClear: () => invoke("inbox_clear"),
    topicsDefaultGet: () => invoke("topics_default_get"),
    topicsDefaultSet: (accept) => invoke("topics_default_set", { accept }),
    topicsList: () => invoke("topics_list"),
    topicAdd: (topicB64) => invoke("topic_add", { topicB64 }),
    topicRemove: (topicB64) => invoke("topic_remove", { topicB64 }),
    topicSourcesList: (topicB64) => invoke("topic_sources_list", { topicB64 }),
    topicSourceAdd: (topicB64, subnet) => invoke("topic_source_add", { topicB64, subnet }),
    topicSourceRemove: (topicB64, subnet) => invoke("topic_source_remove", { topicB64, subnet }),
    topicForwardGet: (topicB64) => invoke("topic_forward_get", { topicB64 }),
    topicForwardSet: (topicB64, socketPath) =>
        invoke("topic_forward_set", { topicB64, socketPath }),
    topicForwardRemove: (topicB64) => invoke("topic_forward_remove", { topicB64 }),
    lookupPubkey: (ip) => invoke("lookup_pubkey", { ip }),
    regenerateIdentity: () => invoke("regenerate_identity"),
    networkKeyStatus: () => invoke("network_key_status"),
    networkKeyGenerate: (overwrite) => invoke("network_key_generate", { overwrite }),
    networkKeyImport: (hexKey, overwrite) => invoke("network_key_import", { hexKey, overwrite }),
    networkKeyExport: () => invoke("network_key_export"),
    networkKeyDelete: () => invoke("network_key_delete"),
};

// The text of a rejection: the program rejects with the error's display text.
export function errorText(e) {
    if (typeof e === "string") {
        return e;
    }
    if (e && typeof e.message === "string") {
        return e.message;
    }
    return String(e);
}
