// Routes screen: the selected, fallback and queried routes in three tabs.
import { daemonLive, node, onRunEnded } from "./app-stores.js";
import { commandApi, errorText, Events, listen } from "./bridge.js";
import { h, invalidate } from "./framework.js";
import { formatExpiresIn } from "./lib.js";
import { defineStore } from "./store.js";
import { Tabs } from "./ui.js";

export const routes = defineStore({
    snapshot: { selected: [], fallback: [], queried: [] },
    // When the snapshot arrived: the queried subnets count down from there.
    receivedAt: 0,
    loading: false,
    error: null,
    // The snapshot is that of a run that has ended.
    stale: false,

    take(snapshot) {
        this.snapshot = snapshot;
        this.receivedAt = Date.now();
        this.stale = !daemonLive();
    },

    async refresh() {
        this.loading = true;
        this.error = null;
        try {
            this.take(await commandApi.routesSnapshot());
        } catch (e) {
            this.error = errorText(e);
        } finally {
            this.loading = false;
        }
    },
});

onRunEnded(() => {
    routes.stale = true;
});

const local = defineStore({ tab: "selected" });
let unlisten = null;
let timer = null;

function metricCell(metric) {
    if (typeof metric !== "number") {
        return h("td", { class: "text-red" }, String(metric));
    }
    const cls = metric === 0 ? "text-green" : metric >= 10 ? "text-yellow" : "";
    return h("td", { class: cls }, String(metric));
}

function emptyRow(cols, text) {
    return h("tr", null, h("td", { colspan: String(cols), class: "muted empty" }, text));
}

function RouteTable(list) {
    const ready = node.phase === "ready";
    return h(
        "table",
        { class: "table" },
        h(
            "thead",
            null,
            h("tr", null, ["Subnet", "Next hop", "Metric", "Seqno"].map((c) => h("th", null, c))),
        ),
        h(
            "tbody",
            null,
            list.length === 0
                ? emptyRow(4, ready ? "No routes." : "Daemon offline.")
                : list.map((r) =>
                      h(
                          "tr",
                          null,
                          h("td", { class: "mono" }, String(r.subnet)),
                          h("td", { class: "mono" }, String(r.nextHop)),
                          metricCell(r.metric),
                          h("td", null, String(r.seqno)),
                      ),
                  ),
        ),
    );
}

function QueriedTable(list) {
    const ready = node.phase === "ready";
    const now = Date.now();
    return h(
        "table",
        { class: "table" },
        h("thead", null, h("tr", null, h("th", null, "Subnet"), h("th", null, "Expires in"))),
        h(
            "tbody",
            null,
            list.length === 0
                ? emptyRow(2, ready ? "No queried subnets." : "Daemon offline.")
                : list.map((q) =>
                      h(
                          "tr",
                          null,
                          h("td", { class: "mono" }, String(q.subnet)),
                          h("td", null, formatExpiresIn(q.expiration, now, routes.receivedAt)),
                      ),
                  ),
        ),
    );
}

function render() {
    const snap = routes.snapshot || { selected: [], fallback: [], queried: [] };
    const selected = snap.selected || [];
    const fallback = snap.fallback || [];
    const queried = snap.queried || [];
    const stale = routes.stale && selected.length + fallback.length + queried.length > 0;
    return h(
        "div",
        { class: stale ? "routes-screen stale" : "routes-screen" },
        stale &&
            h(
                "p",
                { class: "stale-note", role: "status" },
                "Daemon stopped — these routes are from its last run, not live.",
            ),
        Tabs({
            tabs: [
                { id: "selected", label: "Selected", count: selected.length },
                { id: "fallback", label: "Fallback", count: fallback.length },
                { id: "queried", label: "Queried", count: queried.length },
            ],
            active: local.tab,
            onSelect: (id) => (local.tab = id),
        }),
        routes.error && h("p", { class: "error-text" }, routes.error),
        local.tab === "selected" && RouteTable(selected),
        local.tab === "fallback" && RouteTable(fallback),
        local.tab === "queried" && QueriedTable(queried),
    );
}

export default {
    mount() {
        local.tab = "selected";
        unlisten = listen(Events.RoutesUpdated, (e) => routes.take(e.payload));
        if (node.phase === "ready") {
            routes.refresh();
        }
        // Keeps the countdowns of the queried subnets current.
        timer = setInterval(invalidate, 1000);
    },
    unmount() {
        if (unlisten) {
            unlisten();
        }
        unlisten = null;
        clearInterval(timer);
        timer = null;
    },
    render,
};
