// The page's main module: a small component framework (virtual nodes patched onto the DOM),
// reactive stores, the hash router, the command bridge and events, the two application-wide
// stores ("node" and "config"), the root component and the start-up overlay.
import { NAV_ICONS } from "./icons-nav.js";
import { STATE_ICONS } from "./icons-state.js";
import { normalisePort } from "./lib.js";

// ---------------------------------------------------------------- framework

// h("div", {class: "x", onclick: f}, child, ...). A function as `tag` is a component: it is
// called at once with the props and its children and returns a virtual node.
export function h(tag, props, ...children) {
    const kids = flatten(children, []);
    if (typeof tag === "function") {
        return tag({ ...(props || {}), children: kids });
    }
    return { tag, props: props || {}, children: kids };
}

function flatten(list, out) {
    for (const c of list) {
        if (c === null || c === undefined || c === false || c === true) {
            continue;
        }
        if (Array.isArray(c)) {
            flatten(c, out);
        } else if (typeof c === "object") {
            out.push(c);
        } else {
            out.push({ text: String(c) });
        }
    }
    return out;
}

// A text shown shortened (`shown`): the full text is its tooltip, and a copy of a selection
// that takes in the shortened text copies the full one (see the "copy" listener below).
export function shortText(full, shown, cls = "mono") {
    const text = String(full);
    if (shown === text) {
        return h("span", { class: cls }, text);
    }
    return h("span", { class: `${cls} short-text`.trim(), title: text, "data-full": text }, shown);
}

function closestFull(node) {
    const el = node && node.nodeType === Node.ELEMENT_NODE ? node : node && node.parentElement;
    return el ? el.closest("[data-full]") : null;
}

document.addEventListener("copy", (e) => {
    const selection = window.getSelection();
    if (!selection || selection.rangeCount === 0 || selection.isCollapsed || !e.clipboardData) {
        return;
    }
    const range = selection.getRangeAt(0);
    let text;
    const inside = closestFull(range.commonAncestorContainer);
    if (inside) {
        text = inside.getAttribute("data-full");
    } else {
        const box = document.createElement("div");
        box.appendChild(range.cloneContents());
        const shortened = box.querySelectorAll("[data-full]");
        if (shortened.length === 0) {
            return;
        }
        for (const el of shortened) {
            el.textContent = el.getAttribute("data-full");
        }
        text = box.textContent;
    }
    e.clipboardData.setData("text/plain", text);
    e.preventDefault();
});

// An SVG string as an inline icon.
export function icon(svg, cls = "") {
    return h("span", { class: `icon ${cls}`.trim(), html: svg, "aria-hidden": "true" });
}

const BOOLEAN_PROPS = new Set(["checked", "disabled", "readOnly", "selected", "multiple"]);

function setProp(el, name, value, old) {
    if (name === "key") {
        return;
    }
    if (name.startsWith("on")) {
        const type = name.slice(2).toLowerCase();
        el.__handlers = el.__handlers || {};
        if (!(type in el.__handlers)) {
            el.addEventListener(type, (e) => {
                const fn = el.__handlers[type];
                if (fn) {
                    fn(e);
                }
            });
        }
        el.__handlers[type] = value || null;
        return;
    }
    if (name === "value") {
        const text = value === null || value === undefined ? "" : String(value);
        if (el.value !== text) {
            el.value = text;
        }
        return;
    }
    if (BOOLEAN_PROPS.has(name)) {
        el[name] = !!value;
        return;
    }
    if (name === "html") {
        if (value !== old) {
            el.innerHTML = value || "";
        }
        return;
    }
    if (value === null || value === undefined || value === false) {
        el.removeAttribute(name);
    } else {
        el.setAttribute(name, value === true ? "" : String(value));
    }
}

function createNode(v) {
    if (v.text !== undefined) {
        return document.createTextNode(v.text);
    }
    const el = document.createElement(v.tag);
    for (const [name, value] of Object.entries(v.props)) {
        setProp(el, name, value, undefined);
    }
    if (!("html" in v.props)) {
        for (const c of v.children) {
            el.appendChild(createNode(c));
        }
    }
    return el;
}

function differs(a, b) {
    if ((a.text !== undefined) !== (b.text !== undefined)) {
        return true;
    }
    if (a.text !== undefined) {
        return a.text !== b.text;
    }
    // An element filled from markup and one with child nodes are not patched into each other.
    return (
        a.tag !== b.tag || a.props.key !== b.props.key || ("html" in a.props) !== ("html" in b.props)
    );
}

function patch(parent, el, oldV, newV) {
    if (oldV === undefined) {
        parent.appendChild(createNode(newV));
        return;
    }
    if (newV === undefined) {
        parent.removeChild(el);
        return;
    }
    if (differs(oldV, newV)) {
        parent.replaceChild(createNode(newV), el);
        return;
    }
    if (newV.text !== undefined) {
        return;
    }
    for (const name of Object.keys(oldV.props)) {
        if (!(name in newV.props)) {
            setProp(el, name, name === "value" ? "" : null, oldV.props[name]);
        }
    }
    for (const [name, value] of Object.entries(newV.props)) {
        if (value !== oldV.props[name] || name === "value" || BOOLEAN_PROPS.has(name)) {
            setProp(el, name, value, oldV.props[name]);
        }
    }
    if ("html" in newV.props) {
        return;
    }
    const nodes = Array.from(el.childNodes);
    const n = Math.max(oldV.children.length, newV.children.length);
    for (let i = 0; i < n; i++) {
        patch(el, nodes[i], oldV.children[i], newV.children[i]);
    }
}

let rootEl = null;
let rootRender = null;
let rootVnode;
let scheduled = false;

function render() {
    scheduled = false;
    const next = rootRender();
    patch(rootEl, rootEl.firstChild, rootVnode, next);
    rootVnode = next;
}

// Schedules one re-render of the whole page (after the current task's microtasks).
export function invalidate() {
    if (!scheduled && rootRender) {
        scheduled = true;
        queueMicrotask(render);
    }
}

export function mountRoot(el, renderFn) {
    rootEl = el;
    rootRender = renderFn;
    rootVnode = undefined;
    el.textContent = "";
    render();
}

// A store: a plain object whose property assignments re-render the page. Values are replaced,
// not mutated in place (an in-place change would go unnoticed).
export function defineStore(initial) {
    return new Proxy(initial, {
        set(target, key, value) {
            target[key] = value;
            invalidate();
            return true;
        },
    });
}

// ---------------------------------------------------------------- command bridge and events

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

// ---------------------------------------------------------------- plugins

// A store file of the key-value store, opened once per page life.
class StoreFile {
    constructor(path) {
        this.path = path;
    }
    get(key) {
        return invoke("plugin:store|get", { path: this.path, key });
    }
    set(key, value) {
        return invoke("plugin:store|set", { path: this.path, key, value });
    }
    has(key) {
        return invoke("plugin:store|has", { path: this.path, key });
    }
    delete(key) {
        return invoke("plugin:store|delete", { path: this.path, key });
    }
    save() {
        return invoke("plugin:store|save", { path: this.path });
    }
}

const openStores = new Map();

export function loadStore(path) {
    if (!openStores.has(path)) {
        const opening = invoke("plugin:store|load", { path }).then(() => new StoreFile(path));
        // A failed open may be retried by a later call.
        opening.catch(() => openStores.delete(path));
        openStores.set(path, opening);
    }
    return openStores.get(path);
}

// The native confirmation dialog; resolves true only when the user accepts.
export async function confirmDialog(message) {
    try {
        return (await invoke("plugin:dialog|confirm", { message, title: "Ravelnet Private" })) === true;
    } catch (e) {
        return false;
    }
}

// The native message dialog; does not wait for the user.
export function alertDialog(message) {
    invoke("plugin:dialog|message", { message, title: "Ravelnet Private" }).catch(() => {});
}

// Copies to the clipboard; resolves whether it worked (a failure is not reported).
export async function copyText(text) {
    try {
        await navigator.clipboard.writeText(text);
        return true;
    } catch (e) {
        return false;
    }
}

// ---------------------------------------------------------------- application stores

export const defaultSidecarConfig = Object.freeze({
    peers: [],
    tunName: null,
    noTun: false,
    networkName: null,
    tcpListenPort: 9651,
    quicListenPort: 9652,
});

// Called whenever a daemon run ends (a stop, an exit, a status that is no longer running): the
// screens then mark what they still show as data of the last run.
const runEndedListeners = new Set();

export function onRunEnded(cb) {
    runEndedListeners.add(cb);
    return () => runEndedListeners.delete(cb);
}

function runEnded() {
    for (const cb of Array.from(runEndedListeners)) {
        try {
            cb();
        } catch (e) {
            console.error("run-ended listener failed", e);
        }
    }
}

// Whether data that arrives now is live (a run is up or coming up).
export function daemonLive() {
    return node.phase === "ready" || node.phase === "starting";
}

const STOPPED_STATUS = Object.freeze({
    running: false,
    apiUrl: null,
    keyPath: null,
    configPath: null,
    overlayIp: null,
});

function trimmedOrNull(value) {
    if (typeof value !== "string") {
        return null;
    }
    const t = value.trim();
    return t === "" ? null : t;
}

export const node = defineStore({
    phase: "idle",
    status: null,
    info: null,
    error: null,
    // A stop under way, and why the last stop could not end the daemon.
    stopping: false,
    stopError: null,
    unlisten: [],

    async bootstrap() {
        if (this.unlisten.length === 0) {
            this.unlisten = [
                listen(Events.SidecarExited, (e) => this.onExited(e.payload)),
                listen(Events.SidecarReady, () => this.refresh().catch(() => {})),
            ];
        }
        this.status = await commandApi.daemonStatus();
        if (this.status && this.status.running) {
            this.phase = "ready";
            try {
                this.info = await commandApi.nodeInfo();
            } catch (e) {
                this.error = errorText(e);
            }
        }
    },

    onExited(code) {
        this.error = `daemon exited (code ${code})`;
        this.phase = "error";
        this.status = { ...STOPPED_STATUS };
        this.info = null;
        this.stopError = null;
        runEnded();
    },

    async start(config) {
        this.phase = "starting";
        this.error = null;
        this.stopError = null;
        try {
            this.status = await commandApi.startDaemon(config);
            this.info = await commandApi.nodeInfo();
            this.phase = "ready";
        } catch (e) {
            this.error = errorText(e);
            this.phase = "error";
            // A start whose daemon could not be ended again leaves it running: the page must
            // know, so that it offers the stop.
            this.status = await commandApi.daemonStatus().catch(() => this.status);
            throw e;
        }
    },

    async stop() {
        this.stopping = true;
        this.stopError = null;
        try {
            this.status = await commandApi.stopDaemon();
            this.info = null;
            this.phase = "idle";
            runEnded();
        } catch (e) {
            // The daemon still runs: the page stays on the running node and says why.
            this.stopError = errorText(e);
            throw e;
        } finally {
            this.stopping = false;
        }
    },

    async refresh() {
        this.status = await commandApi.daemonStatus();
        if (this.status && this.status.running) {
            this.info = await commandApi.nodeInfo();
            this.phase = "ready";
        } else {
            const wasLive = this.phase === "ready";
            this.info = null;
            this.phase = "idle";
            if (wasLive) {
                runEnded();
            }
        }
    },

    dispose() {
        for (const off of this.unlisten) {
            off();
        }
        this.unlisten = [];
    },
});

export const config = defineStore({
    config: { ...defaultSidecarConfig },
    loaded: false,

    async load() {
        try {
            const store = await loadStore("config.json");
            const saved = await store.get("sidecar");
            if (saved !== null && saved !== undefined) {
                const s = typeof saved === "object" ? saved : {};
                this.config = {
                    peers: Array.isArray(s.peers) ? s.peers : [],
                    tunName: s.tunName ?? null,
                    noTun: !!s.noTun,
                    networkName: s.networkName ?? null,
                    tcpListenPort: normalisePort(s.tcpListenPort),
                    quicListenPort: normalisePort(s.quicListenPort),
                };
            }
        } finally {
            this.loaded = true;
        }
    },

    async save(form) {
        const peers = Array.isArray(form.peers) ? form.peers : [];
        this.config = {
            peers: peers.map((p) => String(p).trim()).filter((p) => p !== ""),
            tunName: trimmedOrNull(form.tunName),
            noTun: !!form.noTun,
            networkName: trimmedOrNull(form.networkName),
            tcpListenPort: normalisePort(form.tcpListenPort),
            quicListenPort: normalisePort(form.quicListenPort),
        };
        const store = await loadStore("config.json");
        await store.set("sidecar", this.config);
        await store.save();
    },

    reset() {
        return this.save({ ...defaultSidecarConfig });
    },
});

// ---------------------------------------------------------------- router and root component

const ROUTES = {
    "/status": { title: "Status", icon: NAV_ICONS.status, load: () => import("./status.js") },
    "/peers": { title: "Peers", icon: NAV_ICONS.peers, load: () => import("./peers.js") },
    "/routes": { title: "Routes", icon: NAV_ICONS.routes, load: () => import("./routes.js") },
    "/messages": {
        title: "Messages",
        icon: NAV_ICONS.messages,
        load: () => import("./messages.js"),
    },
    "/topics": { title: "Topics", icon: NAV_ICONS.topics, load: () => import("./topics.js") },
    "/settings": {
        title: "Settings",
        icon: NAV_ICONS.settings,
        load: () => import("./settings.js"),
    },
};

const router = { path: "/", screen: null };

export function navigate(path) {
    window.location.hash = `#${path}`;
}

function currentPath() {
    const hash = window.location.hash.replace(/^#/, "");
    return hash === "" ? "/" : hash;
}

async function onRouteChange() {
    const path = currentPath();
    if (path === "/") {
        window.location.replace("#/status");
        return;
    }
    if (path === router.path) {
        return;
    }
    if (router.screen && router.screen.unmount) {
        router.screen.unmount();
    }
    router.path = path;
    router.screen = null;
    invalidate();
    const route = ROUTES[path];
    if (!route) {
        return;
    }
    const mod = await route.load();
    if (router.path !== path) {
        return;  // navigated away while the module loaded
    }
    router.screen = mod.default;
    if (router.screen.mount) {
        router.screen.mount();
    }
    invalidate();
}

function StatusLight() {
    const colour =
        { ready: "light-green", starting: "light-yellow pulse", error: "light-red" }[node.phase] ||
        "light-grey";
    return h("span", { class: `status-light ${colour}`, title: node.phase });
}

function SidebarFoot() {
    const running = !!(node.status && node.status.running) && node.phase !== "starting";
    if (node.info || running) {
        return h(
            "div",
            { class: "sidebar-foot" },
            node.info && h("div", { class: "caption" }, "Overlay subnet"),
            node.info && h("div", { class: "mono subnet" }, node.info.nodeSubnet),
            h(
                "button",
                {
                    class: "btn btn-outline",
                    disabled: node.stopping,
                    onclick: () => node.stop().catch(() => {}),
                },
                icon(STATE_ICONS.power),
                "Stop daemon",
            ),
        );
    }
    if (node.phase === "idle" || node.phase === "error") {
        return h(
            "div",
            { class: "sidebar-foot" },
            h(
                "button",
                {
                    class: "btn btn-primary",
                    // A failure is already recorded in store "node".
                    onclick: () => node.start(config.config).catch(() => {}),
                },
                icon(STATE_ICONS.power),
                "Start daemon",
            ),
        );
    }
    return null;
}

function ErrorBanner() {
    if (node.stopError) {
        return h(
            "div",
            { class: "banner banner-error", role: "alert" },
            icon(STATE_ICONS.alert),
            h("span", { class: "banner-text" }, `Daemon still running — ${node.stopError}`),
        );
    }
    if (node.phase !== "error" || !node.error) {
        return null;
    }
    return h(
        "div",
        { class: "banner banner-error", role: "alert" },
        icon(STATE_ICONS.alert),
        h("span", { class: "banner-text" }, `Daemon failed to start — ${node.error}`),
        /network/i.test(node.error) &&
            h(
                "button",
                { class: "btn btn-small", onclick: () => navigate("/settings") },
                "Go to Settings",
            ),
    );
}

function StartupOverlay() {
    return h(
        "div",
        { class: "overlay startup-overlay" },
        h(
            "div",
            { class: "overlay-panel" },
            icon(STATE_ICONS.spinner, "spin large"),
            h("h2", null, "Starting Ravelnet daemon…"),
            h(
                "p",
                { class: "muted" },
                "Authenticate in the polkit dialog to allow the daemon to create the TUN interface.",
            ),
        ),
    );
}

function App() {
    const route = ROUTES[router.path];
    return h(
        "div",
        { class: "app" },
        h(
            "aside",
            { class: "sidebar" },
            h(
                "div",
                { class: "brand" },
                h("span", { class: "brand-name" }, "Ravelnet"),
                " ",
                h("span", { class: "accent" }, "Private"),
                StatusLight(),
            ),
            h(
                "nav",
                { class: "nav" },
                Object.entries(ROUTES).map(([path, r]) =>
                    h(
                        "a",
                        {
                            key: path,
                            href: `#${path}`,
                            class: path === router.path ? "nav-item active" : "nav-item",
                        },
                        icon(r.icon),
                        r.title,
                    ),
                ),
            ),
            SidebarFoot(),
        ),
        h(
            "main",
            { class: "content" },
            h("header", { class: "header" }, h("h1", null, route ? route.title : "Ravelnet Private")),
            ErrorBanner(),
            h("section", { class: "screen" }, router.screen ? router.screen.render() : null),
        ),
        node.phase === "starting" && StartupOverlay(),
    );
}

async function start() {
    mountRoot(document.getElementById("app"), App);
    window.addEventListener("hashchange", onRouteChange);
    window.addEventListener("pagehide", () => node.dispose());
    onRouteChange();
    try {
        await config.load();
    } catch (e) {
        console.error("cannot read the saved settings", e);
    }
    try {
        await node.bootstrap();
    } catch (e) {
        node.error = errorText(e);
    }
}

start();
