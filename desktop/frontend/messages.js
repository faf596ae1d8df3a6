// Messages screen: the compose form and the outbox on one side, the inbox on the other.
import { node } from "./app-stores.js";
import { commandApi, errorText, Events, listen } from "./bridge.js";
import { h, icon, shortText } from "./framework.js";
import { ACTION_ICONS } from "./icons-action.js";
import {
    decodeBase64,
    isPrintableBase64,
    base64ToUtf8,
    shortenMiddle,
    utf8ToBase64,
    visibleText,
} from "./lib.js";
import { confirmDialog, loadStore } from "./native.js";
import { defineStore } from "./store.js";

const OUTBOX_LIMIT = 100;
const INBOX_LIMIT = 200;
// A payload longer than this shows its first lines only, until "show all".
const PAYLOAD_LINES = 6;
const PAYLOAD_CHARS = 600;

export const messages = defineStore({
    inbox: [],
    outbox: [],
    loading: false,
    error: null,
    unlisten: null,
    outboxLoaded: false,
    // The ids of the messages whose whole payload is shown (replaced, never changed in place).
    expanded: new Set(),

    async bootstrap() {
        // Subscribed before the first wait, so that an unmount during the read finds it.
        if (!this.unlisten) {
            this.unlisten = listen(Events.MessageIncoming, (e) => {
                this.inbox = [e.payload, ...this.inbox].slice(0, INBOX_LIMIT);
            });
        }
        if (!this.outboxLoaded) {
            const store = await loadStore("outbox.json");
            const saved = await store.get("outbox");
            this.outbox = Array.isArray(saved) ? saved : [];
            this.outboxLoaded = true;
        }
    },

    async refreshInbox() {
        this.loading = true;
        this.error = null;
        try {
            const list = await commandApi.inboxMessages();
            this.inbox = [...list].reverse();
        } catch (e) {
            this.error = errorText(e);
        } finally {
            this.loading = false;
        }
    },

    async saveOutbox() {
        const store = await loadStore("outbox.json");
        await store.set("outbox", this.outbox);
        await store.save();
    },

    async recordSent(entry) {
        this.outbox = [...this.outbox, entry].slice(-OUTBOX_LIMIT);
        await this.saveOutbox();
    },

    dispose() {
        if (this.unlisten) {
            this.unlisten();
        }
        this.unlisten = null;
    },
});

const compose = defineStore({
    kind: "ip",
    destination: "",
    topic: "",
    payload: "",
    sending: false,
    result: null,  // {ok, text}
});

async function send() {
    const dest = compose.destination.trim();
    const destination = compose.kind === "ip" ? { ip: dest } : { pk: dest };
    const topicB64 = compose.topic !== "" ? utf8ToBase64(compose.topic) : "";
    const payloadB64 = utf8ToBase64(compose.payload);
    compose.sending = true;
    compose.result = null;
    try {
        const receipt = await commandApi.sendMessage(destination, topicB64, payloadB64);
        await messages.recordSent({
            id: receipt.id,
            destination,
            topicB64,
            payloadB64,
            sentAt: Date.now(),
            status: "pending",
        });
        compose.result = { ok: true, text: `Sent — id ${receipt.id}` };
        compose.payload = "";
    } catch (e) {
        compose.result = { ok: false, text: errorText(e) };
    } finally {
        compose.sending = false;
    }
}

async function refreshEntry(id) {
    let status;
    let save = true;
    try {
        const answer = await commandApi.messageStatus(id);
        status =
            answer && typeof answer === "object" && typeof answer.state === "string"
                ? answer.state
                : JSON.stringify(answer);
    } catch (e) {
        status = `error: ${errorText(e)}`;
        save = false;
    }
    messages.outbox = messages.outbox.map((m) => (m.id === id ? { ...m, status } : m));
    if (save) {
        await messages.saveOutbox().catch(() => {});
    }
}

async function clearOutbox() {
    if (!(await confirmDialog("Clear sent message history?"))) {
        return;
    }
    messages.outbox = [];
    await messages.saveOutbox().catch(() => {});
}

async function clearInbox() {
    if (!(await confirmDialog("Clear all received messages?"))) {
        return;
    }
    try {
        await commandApi.inboxClear();
        messages.inbox = [];
    } catch (e) {
        messages.error = errorText(e);
    }
}

function outboxTopicLabel(b64) {
    if (!b64) {
        return "—";
    }
    if (isPrintableBase64(b64)) {
        return base64ToUtf8(b64);
    }
    return shortText(`b64:${b64}`, `b64:${b64.slice(0, 12)}`, "");
}

function inboxTopicLabel(b64) {
    if (!b64) {
        return "—";
    }
    return isPrintableBase64(b64) ? visibleText(base64ToUtf8(b64)) : `b64:${b64}`;
}

function payloadText(b64) {
    if (isPrintableBase64(b64)) {
        return visibleText(base64ToUtf8(b64));
    }
    const bytes = decodeBase64(b64);
    return `(${bytes ? bytes.length : 0} bytes binary)`;
}

// The start of a long text: its first lines, at most PAYLOAD_CHARS characters; null when the
// text is short enough to show whole.
function collapsed(text) {
    let end = text.length;
    let from = 0;
    for (let line = 0; line < PAYLOAD_LINES; line++) {
        const nl = text.indexOf("\n", from);
        if (nl === -1) {
            end = text.length;
            break;
        }
        end = nl;
        from = nl + 1;
    }
    end = Math.min(end, PAYLOAD_CHARS);
    // Not inside a surrogate pair.
    if (end > 0 && end < text.length && /[\uD800-\uDBFF]/.test(text[end - 1])) {
        end -= 1;
    }
    return end < text.length ? text.slice(0, end) : null;
}

// Each message is decoded once and its card built once per shown state: a re-render (a
// keystroke in the compose form, a new message) reuses both. Keyed by id; the payload text is
// compared so that another message under an old id is decoded anew.
const cards = new Map();

function decoded(m) {
    const hit = cards.get(m.id);
    if (hit && hit.payload === m.payload && hit.topic === m.topic && hit.srcIp === m.srcIp) {
        return hit;
    }
    const text = payloadText(m.payload ?? "");
    const entry = {
        payload: m.payload,
        topic: m.topic,
        srcIp: m.srcIp,
        text,
        head: collapsed(text),
        topicLabel: inboxTopicLabel(m.topic),
        src: visibleText(m.srcIp ?? ""),
        vnode: null,
        expanded: false,
    };
    cards.set(m.id, entry);
    return entry;
}

function toggleExpanded(id) {
    const next = new Set(messages.expanded);
    if (next.has(id)) {
        next.delete(id);
    } else {
        next.add(id);
    }
    messages.expanded = next;
}

function InboxCard(m) {
    const d = decoded(m);
    const expanded = messages.expanded.has(m.id);
    if (d.vnode && d.expanded === expanded) {
        return d.vnode;
    }
    const shown = d.head === null || expanded ? d.text : `${d.head}…`;
    d.expanded = expanded;
    d.vnode = h(
        "li",
        { key: m.id, class: "message" },
        h("div", null, h("span", { class: "muted" }, "from "), shortText(d.src, shortenMiddle(d.src))),
        h("div", null, h("span", { class: "muted" }, "topic "), d.topicLabel),
        h("div", { class: "mono small" }, String(m.id)),
        h("pre", { class: "payload" }, shown),
        d.head !== null &&
            h(
                "button",
                { type: "button", class: "btn btn-small show-all", onclick: () => toggleExpanded(m.id) },
                expanded ? "show less" : `show all (${d.text.length} characters)`,
            ),
    );
    return d.vnode;
}

function ComposeMessage() {
    const canSend =
        compose.destination.trim() !== "" && compose.payload !== "" && !compose.sending;
    const field = (label, input) => h("label", { class: "field" }, h("span", null, label), input);
    return h(
        "form",
        {
            class: "card compose",
            onsubmit: (e) => {
                e.preventDefault();
                if (canSend) {
                    send();
                }
            },
        },
        h("h2", null, "Send a message"),
        h(
            "div",
            { class: "segmented" },
            [
                ["ip", "IP"],
                ["pk", "Public key"],
            ].map(([kind, label]) =>
                h(
                    "button",
                    {
                        type: "button",
                        class: compose.kind === kind ? "seg active" : "seg",
                        onclick: () => (compose.kind = kind),
                    },
                    label,
                ),
            ),
        ),
        h("input", {
            class: "input mono",
            type: "text",
            placeholder: compose.kind === "ip" ? "5a9:1c3e:7b20:4d11::1" : "hex public key",
            value: compose.destination,
            oninput: (e) => (compose.destination = e.target.value),
        }),
        field(
            "Topic (optional, plain text — encoded as base64)",
            h("input", {
                class: "input",
                type: "text",
                value: compose.topic,
                oninput: (e) => (compose.topic = e.target.value),
            }),
        ),
        field(
            "Payload (UTF-8 — encoded as base64)",
            h("textarea", {
                class: "input",
                rows: "4",
                value: compose.payload,
                oninput: (e) => (compose.payload = e.target.value),
            }),
        ),
        h(
            "div",
            { class: "row" },
            h(
                "button",
                { type: "submit", class: "btn btn-primary", disabled: !canSend },
                icon(ACTION_ICONS.send),
                "Send",
            ),
            compose.result &&
                h(
                    "span",
                    { class: compose.result.ok ? "text-green" : "error-text" },
                    compose.result.text,
                ),
        ),
    );
}

function Outbox() {
    const list = messages.outbox;
    return h(
        "div",
        { class: "card outbox" },
        h(
            "div",
            { class: "list-head" },
            h("h2", null, "Outbox ", h("span", { class: "count" }, String(list.length))),
            list.length > 0 &&
                h(
                    "button",
                    { class: "btn-icon danger", title: "Clear", onclick: clearOutbox },
                    icon(ACTION_ICONS.trash),
                ),
        ),
        list.length === 0
            ? h("p", { class: "muted empty" }, "No sent messages.")
            : h(
                  "ul",
                  { class: "message-list" },
                  [...list].reverse().map((m) =>
                      h(
                          "li",
                          { key: m.id, class: "message" },
                          h("div", { class: "mono small" }, m.id),
                          h(
                              "div",
                              null,
                              h("span", { class: "muted" }, "to "),
                              h("span", { class: "mono" }, m.destination.ip ?? m.destination.pk),
                          ),
                          h(
                              "div",
                              null,
                              h("span", { class: "muted" }, "topic "),
                              outboxTopicLabel(m.topicB64),
                          ),
                          h(
                              "div",
                              { class: "row" },
                              h("span", { class: "muted" }, "status:"),
                              h("span", null, m.status),
                              h(
                                  "button",
                                  {
                                      class: "btn-icon",
                                      title: "Refresh status",
                                      onclick: () => refreshEntry(m.id),
                                  },
                                  icon(ACTION_ICONS.refresh),
                              ),
                          ),
                      ),
                  ),
              ),
    );
}

// The inbox card as a whole is rebuilt only when the list or a shown state changed.
let inboxMemo = { inbox: null, expanded: null, vnode: null };

function MessageList() {
    const list = messages.inbox;
    if (inboxMemo.inbox === list && inboxMemo.expanded === messages.expanded) {
        return inboxMemo.vnode;
    }
    const vnode = h(
        "div",
        { class: "card inbox" },
        h(
            "div",
            { class: "list-head" },
            h(
                "h2",
                null,
                "Inbox ",
                h("span", { class: "count" }, `${list.length} ${list.length === 1 ? "message" : "messages"}`),
            ),
            list.length > 0 &&
                h(
                    "button",
                    { class: "btn-icon danger", title: "Clear", onclick: clearInbox },
                    icon(ACTION_ICONS.trash),
                ),
        ),
        list.length === 0
            ? h("p", { class: "muted empty" }, "No messages yet.")
            : h("ul", { class: "message-list" }, list.map(InboxCard)),
    );
    // The cache holds the shown messages only.
    if (cards.size > list.length) {
        const shown = new Set(list.map((m) => m.id));
        for (const id of cards.keys()) {
            if (!shown.has(id)) {
                cards.delete(id);
            }
        }
    }
    inboxMemo = { inbox: list, expanded: messages.expanded, vnode };
    return vnode;
}

function render() {
    return h(
        "div",
        { class: "messages-screen two-columns" },
        h("div", { class: "column" }, ComposeMessage(), Outbox()),
        h("div", { class: "column" }, MessageList()),
    );
}

export default {
    async mount() {
        try {
            await messages.bootstrap();
        } catch (e) {
            messages.error = errorText(e);
        }
        if (node.phase === "ready") {
            messages.refreshInbox();
        }
    },
    unmount() {
        messages.dispose();
    },
    render,
};
