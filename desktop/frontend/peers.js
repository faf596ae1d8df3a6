// Peers screen: counts, traffic, the peer table, and the dialog that adds a peer.
import { daemonLive, node, onRunEnded } from "./app-stores.js";
import { commandApi, errorText, Events, listen } from "./bridge.js";
import { h, icon } from "./framework.js";
import { ACTION_ICONS } from "./icons-action.js";
import { formatBytes, formatEndpoint, isPeerEndpoint } from "./lib.js";
import { alertDialog, confirmDialog } from "./native.js";
import { defineStore } from "./store.js";
import { Dialog } from "./ui.js";

export const peers = defineStore({
    peers: [],
    stats: { peersTotal: 0, peersAlive: 0, peersConnecting: 0, peersDead: 0, txBytes: 0, rxBytes: 0 },
    loading: false,
    error: null,
    // The lists are those of a run that has ended.
    stale: false,

    async refresh() {
        this.loading = true;
        this.error = null;
        try {
            this.peers = await commandApi.peersList();
            this.stats = await commandApi.peersStats();
            this.stale = !daemonLive();
        } catch (e) {
            this.error = errorText(e);
        } finally {
            this.loading = false;
        }
    },
});

onRunEnded(() => {
    peers.stale = true;
});

const dialog = defineStore({ open: false, text: "", error: null, busy: false });
let unlisten = [];

function closeDialog() {
    dialog.open = false;
    dialog.text = "";
    dialog.error = null;
    dialog.busy = false;
}

async function submitPeer() {
    const text = dialog.text.trim();
    if (!isPeerEndpoint(text)) {
        dialog.error = "Format: tcp://host:port or quic://host:port";
        return;
    }
    dialog.error = null;
    dialog.busy = true;
    try {
        await commandApi.peerAdd(text);
        await peers.refresh();
        closeDialog();
    } catch (e) {
        dialog.error = errorText(e);
        dialog.busy = false;
    }
}

async function removePeer(endpoint) {
    if (!(await confirmDialog(`Remove ${endpoint}?`))) {
        return;
    }
    try {
        await commandApi.peerRemove(endpoint);
        await peers.refresh();
    } catch (e) {
        alertDialog(`Could not remove peer: ${errorText(e)}`);
    }
}

const STATE_CLASS = { alive: "badge-green", connecting: "badge-yellow", dead: "badge-red" };

function Tile({ label, value, cls }) {
    return h(
        "div",
        { class: `card tile ${cls || ""}`.trim() },
        h("div", { class: "tile-value" }, String(value)),
        h("div", { class: "tile-label" }, label),
    );
}

function AddPeerDialog() {
    return Dialog({
        open: dialog.open,
        title: "Add a peer",
        onClose: closeDialog,
        children: [
            h(
                "p",
                { class: "muted" },
                "Enter a TCP or QUIC endpoint. The daemon will attempt to connect and propagate routes from this peer.",
            ),
            h(
                "form",
                {
                    onsubmit: (e) => {
                        e.preventDefault();
                        if (!dialog.busy) {
                            submitPeer();
                        }
                    },
                },
                h("input", {
                    class: "input mono",
                    type: "text",
                    placeholder: "tcp://192.0.2.10:9651",
                    value: dialog.text,
                    disabled: dialog.busy,
                    oninput: (e) => {
                        dialog.text = e.target.value;
                    },
                }),
                dialog.error && h("p", { class: "error-text" }, dialog.error),
                h(
                    "div",
                    { class: "dialog-actions" },
                    h(
                        "button",
                        { type: "button", class: "btn btn-outline", onclick: closeDialog },
                        "Cancel",
                    ),
                    h("button", { type: "submit", class: "btn btn-primary", disabled: dialog.busy }, "Add"),
                ),
            ),
        ],
    });
}

function render() {
    const s = peers.stats;
    const ready = node.phase === "ready";
    const stale = peers.stale && (peers.peers.length > 0 || s.peersTotal > 0);
    return h(
        "div",
        { class: stale ? "peers-screen stale" : "peers-screen" },
        stale &&
            h(
                "p",
                { class: "stale-note", role: "status" },
                "Daemon stopped — these peers are from its last run, not live.",
            ),
        h(
            "div",
            { class: "tiles" },
            Tile({ label: "Peers", value: s.peersTotal }),
            Tile({ label: "Alive", value: s.peersAlive, cls: "text-green" }),
            Tile({ label: "Connecting", value: s.peersConnecting, cls: "text-yellow" }),
            Tile({ label: "Dead", value: s.peersDead, cls: "text-red" }),
            h(
                "button",
                { class: "btn btn-primary", onclick: () => (dialog.open = true) },
                icon(ACTION_ICONS.plus),
                "Add peer",
            ),
        ),
        h(
            "div",
            { class: "totals muted" },
            `Received ${formatBytes(s.rxBytes)} · Sent ${formatBytes(s.txBytes)}`,
        ),
        peers.error && h("p", { class: "error-text" }, peers.error),
        h(
            "table",
            { class: "table" },
            h(
                "thead",
                null,
                h(
                    "tr",
                    null,
                    ["Endpoint", "Type", "State", "RX", "TX", ""].map((c) => h("th", null, c)),
                ),
            ),
            h(
                "tbody",
                null,
                peers.peers.length === 0
                    ? h(
                          "tr",
                          null,
                          h(
                              "td",
                              { colspan: "6", class: "muted empty" },
                              ready ? "No peers yet — add one to get started." : "Daemon offline.",
                          ),
                      )
                    : peers.peers.map((p) => {
                          const endpoint = formatEndpoint(p.endpoint);
                          return h(
                              "tr",
                              { key: endpoint },
                              h("td", { class: "mono" }, endpoint),
                              h("td", null, String(p.type)),
                              h(
                                  "td",
                                  null,
                                  h(
                                      "span",
                                      {
                                          class: `badge ${
                                              (!stale && STATE_CLASS[p.connectionState]) ||
                                              "badge-grey"
                                          }`,
                                      },
                                      String(p.connectionState),
                                  ),
                              ),
                              h("td", null, formatBytes(p.rxBytes)),
                              h("td", null, formatBytes(p.txBytes)),
                              h(
                                  "td",
                                  null,
                                  h(
                                      "button",
                                      {
                                          class: "btn-icon danger",
                                          title: "Remove",
                                          disabled: stale,
                                          onclick: () => removePeer(endpoint),
                                      },
                                      icon(ACTION_ICONS.trash),
                                  ),
                              ),
                          );
                      }),
            ),
        ),
        AddPeerDialog(),
    );
}

export default {
    mount() {
        unlisten = [
            listen(Events.PeersUpdated, (e) => {
                peers.peers = e.payload;
                peers.stale = !daemonLive();
            }),
            listen(Events.StatsUpdated, (e) => (peers.stats = e.payload)),
        ];
        if (node.phase === "ready") {
            peers.refresh();
        }
    },
    unmount() {
        for (const off of unlisten) {
            off();
        }
        unlisten = [];
        closeDialog();
    },
    render,
};
