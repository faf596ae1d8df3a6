// Settings screen: the private network key, the daemon configuration, the identity, the
// captured daemon log and the versions.
import { config, node } from "./app-stores.js";
import { commandApi, errorText } from "./bridge.js";
import { h, icon } from "./framework.js";
import { ACTION_ICONS } from "./icons-action.js";
import { STATE_ICONS } from "./icons-state.js";
import { isHexKey, normalisePort, splitLines } from "./lib.js";
import { confirmDialog, copyText } from "./native.js";
import { defineStore } from "./store.js";

function freshState() {
    return {
        keyStatus: null,
        keyBusy: false,
        keyError: null,
        revealed: null,
        importField: "",
        form: null,
        formSource: null,
        dirty: false,
        identityBusy: false,
        identityError: null,
        logs: [],
        logsLoading: false,
    };
}

const local = defineStore(freshState());

function formFrom(cfg) {
    const port = (p) => (p === null || p === undefined ? "" : String(p));
    return {
        peers: (cfg.peers || []).join("\n"),
        noTun: !!cfg.noTun,
        tunName: cfg.tunName ?? "",
        networkName: cfg.networkName ?? "",
        tcpListenPort: port(cfg.tcpListenPort),
        quicListenPort: port(cfg.quicListenPort),
    };
}

// The form follows the stored settings whenever those change.
function syncForm() {
    if (local.formSource !== config.config) {
        local.formSource = config.config;
        local.form = formFrom(config.config);
        local.dirty = false;
    }
}

function edit(field, value) {
    local.form = { ...local.form, [field]: value };
    local.dirty = true;
}

async function keyOperation(run) {
    local.keyBusy = true;
    try {
        await run();
    } catch (e) {
        local.keyError = errorText(e);
    } finally {
        local.keyBusy = false;
    }
}

async function generateKey() {
    const exists = !!(local.keyStatus && local.keyStatus.exists);
    if (
        exists &&
        !(await confirmDialog(
            "Replace the existing network key? Every node currently using it will be cut off until they're given the new one.",
        ))
    ) {
        return;
    }
    local.keyError = null;
    local.revealed = null;
    await keyOperation(async () => {
        local.keyStatus = await commandApi.networkKeyGenerate(exists);
    });
}

async function revealKey() {
    local.keyError = null;
    await keyOperation(async () => {
        local.revealed = await commandApi.networkKeyExport();
    });
}

async function importKey() {
    const text = local.importField.trim();
    if (!isHexKey(text)) {
        local.keyError = "Network key must be exactly 64 hex characters (32 bytes).";
        return;
    }
    const exists = !!(local.keyStatus && local.keyStatus.exists);
    if (exists && !(await confirmDialog("Replace the existing network key with the one you pasted?"))) {
        return;
    }
    local.keyError = null;
    await keyOperation(async () => {
        local.keyStatus = await commandApi.networkKeyImport(text, exists);
        local.importField = "";
    });
}

async function deleteKey() {
    if (
        !(await confirmDialog(
            "Delete the network key? You won't be able to start the daemon until you generate or import a new one.",
        ))
    ) {
        return;
    }
    local.keyError = null;
    await keyOperation(async () => {
        await commandApi.networkKeyDelete();
        local.revealed = null;
        local.keyStatus = await commandApi.networkKeyStatus();
    });
}

async function saveForm() {
    const f = local.form;
    const port = (text) => (String(text).trim() === "" ? null : normalisePort(String(text)));
    local.dirty = false;
    await config.save({
        peers: splitLines(f.peers),
        tunName: f.tunName,
        networkName: f.networkName,
        noTun: f.noTun,
        tcpListenPort: port(f.tcpListenPort),
        quicListenPort: port(f.quicListenPort),
    });
}

async function restoreDefaults() {
    if (!(await confirmDialog("Restore default daemon configuration?"))) {
        return;
    }
    await config.reset();
}

async function regenerateIdentity() {
    if (
        !(await confirmDialog(
            "Regenerate identity? This deletes the current private key. Your overlay IPv6 and public key will change. Anyone with peers configured by your old IP/key will have to update them.",
        ))
    ) {
        return;
    }
    local.identityBusy = true;
    local.identityError = null;
    try {
        await commandApi.regenerateIdentity();
    } catch (e) {
        local.identityError = errorText(e);
    } finally {
        local.identityBusy = false;
    }
    // The reset stops the daemon (or fails because it could not): the page follows what runs.
    await node.refresh().catch(() => {});
}

async function loadLogs() {
    local.logsLoading = true;
    try {
        local.logs = await commandApi.sidecarLogs();
    } catch (e) {
        local.logs = [];
    } finally {
        local.logsLoading = false;
    }
}

function Section(title, ...children) {
    return h("section", { class: "card settings-section" }, h("h2", null, title), children);
}

function PrivateNetwork() {
    const ks = local.keyStatus;
    const exists = !!(ks && ks.exists);
    const busy = local.keyBusy;
    return Section(
        "Private network",
        h(
            "p",
            { class: "muted" },
            "A private overlay is identified by a public network name agreed across its nodes and a 32-byte shared secret key distributed out of band. Both must be identical on every node of the overlay.",
        ),
        h(
            "label",
            { class: "field" },
            h("span", null, "Network name (UTF-8, 2–64 bytes — public)"),
            h("input", {
                class: "input",
                type: "text",
                value: local.form.networkName,
                oninput: (e) => edit("networkName", e.target.value),
            }),
        ),
        h(
            "div",
            { class: "row" },
            icon(STATE_ICONS.key),
            h("span", null, "Network key file"),
            h("span", { class: exists ? "text-green" : "text-red" }, exists ? "configured" : "missing"),
            h("span", { class: "mono small muted" }, ks && ks.path ? ks.path : "(unknown)"),
        ),
        h(
            "div",
            { class: "row" },
            h(
                "button",
                { class: "btn btn-primary", disabled: busy, onclick: generateKey },
                exists ? "Re-generate" : "Generate 32-byte key",
            ),
            h(
                "button",
                { class: "btn btn-outline", disabled: busy || !exists, onclick: revealKey },
                "Reveal hex",
            ),
            h(
                "button",
                { class: "btn btn-red", disabled: busy || !exists, onclick: deleteKey },
                "Delete",
            ),
        ),
        local.revealed !== null &&
            h(
                "label",
                { class: "field" },
                h("span", null, "Hex export — share over a secure channel only"),
                h(
                    "div",
                    { class: "row" },
                    h("input", { class: "input mono", type: "text", readOnly: true, value: local.revealed }),
                    h(
                        "button",
                        { class: "btn btn-outline", onclick: () => copyText(local.revealed) },
                        icon(ACTION_ICONS.copy),
                        "Copy",
                    ),
                ),
            ),
        h(
            "label",
            { class: "field" },
            h("span", null, "Import a key from another node (64 hex characters)"),
            h(
                "div",
                { class: "row" },
                h("input", {
                    class: "input mono",
                    type: "text",
                    value: local.importField,
                    oninput: (e) => (local.importField = e.target.value),
                }),
                h(
                    "button",
                    {
                        class: "btn btn-outline",
                        disabled: busy || local.importField.trim() === "",
                        onclick: importKey,
                    },
                    "Import",
                ),
            ),
        ),
        local.keyError && h("p", { class: "error-text" }, local.keyError),
    );
}

function DaemonConfiguration() {
    const f = local.form;
    const text = (labelText, field, extra = {}) =>
        h(
            "label",
            { class: "field" },
            h("span", null, labelText),
            h("input", {
                class: "input",
                type: "text",
                value: f[field],
                oninput: (e) => edit(field, e.target.value),
                ...extra,
            }),
        );
    return Section(
        "Daemon configuration",
        h("p", { class: "muted" }, "Applied next time the daemon starts. Currently running daemon isn't reconfigured live."),
        h(
            "label",
            { class: "field" },
            h("span", null, "Bootstrap peers (one per line)"),
            h("textarea", {
                class: "input mono",
                rows: "4",
                value: f.peers,
                oninput: (e) => edit("peers", e.target.value),
            }),
            h(
                "span",
                { class: "muted small" },
                "A private overlay has no public seed node: list your own trusted nodes that share this network name and key.",
            ),
        ),
        h(
            "label",
            { class: "check" },
            h("input", {
                type: "checkbox",
                checked: f.noTun,
                onchange: (e) => edit("noTun", e.target.checked),
            }),
            h("span", null, "Disable TUN interface"),
            h("code", { class: "muted small" }, "--no-tun"),
        ),
        text("TUN interface name (optional)", "tunName", { placeholder: "ravelnet0", disabled: f.noTun }),
        h(
            "div",
            { class: "row" },
            text("TCP listen port", "tcpListenPort", { placeholder: "leave empty for ephemeral" }),
            text("QUIC listen port", "quicListenPort", { placeholder: "leave empty for ephemeral" }),
        ),
        h(
            "p",
            { class: "muted small" },
            "Defaults are 9651 (TCP) and 9652 (QUIC), the usual peer ports of the overlay and convenient for port forwarding. An empty field picks a random free port at every start.",
        ),
        h(
            "div",
            { class: "row" },
            h(
                "button",
                { class: "btn btn-primary", disabled: !local.dirty, onclick: () => saveForm().catch(() => {}) },
                "Save",
            ),
            h("button", { class: "btn btn-outline", onclick: () => restoreDefaults().catch(() => {}) }, "Defaults"),
        ),
    );
}

function Identity() {
    const keyPath = node.status && node.status.keyPath;
    return Section(
        "Identity",
        h(
            "div",
            { class: "row" },
            h("span", null, "Key file"),
            h("span", { class: "mono small" }, keyPath || "(unknown — start the daemon at least once)"),
        ),
        h(
            "p",
            { class: "warning" },
            icon(STATE_ICONS.alert),
            "Regenerating discards your current private key, which means a new overlay IPv6 and public key. This is irreversible.",
        ),
        h(
            "button",
            { class: "btn btn-red", disabled: local.identityBusy, onclick: regenerateIdentity },
            "Regenerate identity",
        ),
        local.identityError && h("p", { class: "error-text" }, local.identityError),
    );
}

function SidecarLogs() {
    return Section(
        "Sidecar logs",
        h(
            "button",
            { class: "btn btn-outline", disabled: local.logsLoading, onclick: loadLogs },
            icon(ACTION_ICONS.refresh, local.logsLoading ? "spin" : ""),
            "Refresh",
        ),
        local.logs.length === 0
            ? h("p", { class: "muted" }, "No log entries — start the daemon to begin capturing.")
            : h("pre", { class: "logs" }, local.logs.join("\n")),
    );
}

function About() {
    const apiUrl = node.status && node.status.apiUrl;
    return Section(
        "About",
        h(
            "dl",
            { class: "about" },
            h("dt", null, "App"),
            h("dd", null, "ravelnet-ui 0.1.0"),
            h("dt", null, "Ravelnet daemon"),
            h("dd", null, "v0.6.1 ", h("span", { class: "muted" }, "(delivered with this client)")),
            h("dt", null, "API endpoint"),
            h("dd", { class: "mono" }, apiUrl || "—"),
        ),
    );
}

function render() {
    syncForm();
    return h(
        "div",
        { class: "settings-screen" },
        PrivateNetwork(),
        DaemonConfiguration(),
        Identity(),
        SidecarLogs(),
        About(),
    );
}

export default {
    async mount() {
        Object.assign(local, freshState());
        try {
            local.keyStatus = await commandApi.networkKeyStatus();
        } catch (e) {
            local.keyError = errorText(e);
        }
        if (node.phase === "ready") {
            loadLogs();
        }
    },
    unmount() {},
    render,
};
