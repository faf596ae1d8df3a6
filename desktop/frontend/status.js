// Status screen: the running node's addresses and files, each with a copy button.
import { node } from "./app-stores.js";
import { h, icon, invalidate } from "./framework.js";
import { ACTION_ICONS } from "./icons-action.js";
import { copyText } from "./native.js";

const local = { copied: null, timer: null };

async function copy(label, value) {
    if (!(await copyText(value))) {
        return;
    }
    clearTimeout(local.timer);
    local.copied = label;
    local.timer = setTimeout(() => {
        local.copied = null;
        invalidate();
    }, 1200);
    invalidate();
}

function ValueCard({ label, value }) {
    const copied = local.copied === label;
    return h(
        "div",
        { class: "card value-card", key: label },
        h("div", { class: "card-label" }, label),
        h(
            "div",
            { class: "value-row" },
            h("code", { class: "mono value" }, value),
            h(
                "button",
                {
                    class: copied ? "btn-icon copied" : "btn-icon",
                    title: copied ? "Copied" : "Copy",
                    onclick: () => copy(label, value),
                },
                icon(copied ? ACTION_ICONS.check : ACTION_ICONS.copy),
            ),
        ),
    );
}

function render() {
    if (!node.info) {
        return h("p", { class: "muted empty" }, "The daemon is not running. Start it from the sidebar.");
    }
    const status = node.status || {};
    const cards = [];
    if (status.overlayIp) {
        cards.push(["Overlay IP — use this when sending messages", status.overlayIp]);
    }
    cards.push(["Overlay subnet", node.info.nodeSubnet]);
    cards.push(["Public key", node.info.nodePubkey]);
    if (status.apiUrl) {
        cards.push(["API endpoint", status.apiUrl]);
    }
    if (status.keyPath) {
        cards.push(["Identity file", status.keyPath]);
    }
    return h(
        "div",
        { class: "cards" },
        cards.map(([label, value]) => ValueCard({ label, value })),
    );
}

export default {
    mount() {},
    unmount() {
        clearTimeout(local.timer);
        local.copied = null;
    },
    render,
};
