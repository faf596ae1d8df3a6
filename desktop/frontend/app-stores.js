// The two application-wide stores: "node" (the daemon run: its phase, status, node info and the
// start and stop) and "config" (the saved daemon settings).
import { commandApi, errorText, Events, listen } from "./bridge.js";
import { normalisePort } from "./lib.js";
import { loadStore } from "./native.js";
import { defineStore } from "./store.js";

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
    // A Cancel of a start under way.
    cancelling: false,
    // What the client did with a daemon an earlier session left running.
    notice: null,
    unlisten: [],

    async bootstrap() {
        if (this.unlisten.length === 0) {
            this.unlisten = [
                listen(Events.SidecarExited, (e) => this.onExited(e.payload)),
                listen(Events.SidecarAdopted, (e) => this.onAdopted(e.payload)),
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

    // The payload is the exit code and the reason the daemon's last lines gave.
    onExited(payload) {
        const code = payload !== null && typeof payload === "object" ? payload.code : payload;
        const reason = payload !== null && typeof payload === "object" ? payload.reason : null;
        this.error = `daemon exited (code ${code})` + (reason ? `: ${reason}` : "");
        this.notice = null;
        this.phase = "error";
        this.status = { ...STOPPED_STATUS };
        this.info = null;
        this.stopError = null;
        runEnded();
    },

    onAdopted(payload) {
        const pid = payload && payload.pid;
        if (payload && payload.adopted) {
            this.notice = `Took over the daemon the last session left running (pid ${pid}).`;
            return;
        }
        this.notice = null;
        this.error =
            `the daemon the last session left running (pid ${pid}) was stopped: ` +
            `${payload ? payload.error : ""}`;
        this.phase = "error";
        this.status = { ...STOPPED_STATUS };
        this.info = null;
    },

    async start(config) {
        this.phase = "starting";
        this.notice = null;
        this.error = null;
        this.stopError = null;
        try {
            this.status = await commandApi.startDaemon(config);
            this.info = await commandApi.nodeInfo();
            this.phase = "ready";
        } catch (e) {
            if (this.cancelling) {
                // Cancelled by the user: no failure to report.
                this.error = null;
                this.phase = "idle";
                this.status = await commandApi.daemonStatus().catch(() => this.status);
                throw e;
            }
            this.error = errorText(e);
            this.phase = "error";
            // A start whose daemon could not be ended again leaves it running: the page must
            // know, so that it offers the stop.
            this.status = await commandApi.daemonStatus().catch(() => this.status);
            throw e;
        }
    },

    // Ends a start under way: the stop command ends what it started, and the start fails.
    async cancelStart() {
        this.cancelling = true;
        try {
            await commandApi.stopDaemon();
        } catch (e) {
            this.stopError = errorText(e);
            throw e;
        } finally {
            this.cancelling = false;
        }
    },

    async stop() {
        this.stopping = true;
        this.notice = null;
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
