// Topics screen: the default action, the whitelist, and per topic its allowed source subnets
// and its forward socket.
import { node } from "./app-stores.js";
import { commandApi, errorText } from "./bridge.js";
import { h, icon, shortText } from "./framework.js";
import { ACTION_ICONS } from "./icons-action.js";
import { base64ToUtf8, isPrintableBase64, utf8ToBase64 } from "./lib.js";
import { alertDialog, confirmDialog } from "./native.js";
import { defineStore } from "./store.js";

export const topics = defineStore({
    defaultAction: { accept: true },
    topics: [],
    sources: {},
    forwards: {},
    loading: false,
    error: null,

    async refresh() {
        this.loading = true;
        this.error = null;
        try {
            this.defaultAction = await commandApi.topicsDefaultGet();
            this.topics = await commandApi.topicsList();
        } catch (e) {
            this.error = errorText(e);
        } finally {
            this.loading = false;
        }
    },
});

const local = defineStore({ selected: null, topicField: "", sourceField: "", forwardField: "" });

function label(b64) {
    return isPrintableBase64(b64) ? base64ToUtf8(b64) : `b64:${b64.slice(0, 18)}…`;
}

// The label in a list: a shortened one keeps the whole base64 text on hover and copy.
function labelText(b64, cls) {
    const full = isPrintableBase64(b64) ? base64ToUtf8(b64) : `b64:${b64}`;
    return shortText(full, label(b64), cls);
}

async function loadDetails(topic) {
    const [sources, forward] = await Promise.allSettled([
        commandApi.topicSourcesList(topic),
        commandApi.topicForwardGet(topic),
    ]);
    if (sources.status === "fulfilled") {
        topics.sources = { ...topics.sources, [topic]: sources.value };
    }
    if (forward.status === "fulfilled") {
        topics.forwards = { ...topics.forwards, [topic]: forward.value };
    }
}

// Keeps the selection valid for the current list; a change of the selected topic reads its
// sources and forward.
function syncSelection() {
    let next = local.selected;
    if (next !== null && !topics.topics.includes(next)) {
        next = null;
    }
    if (next === null && topics.topics.length > 0) {
        next = topics.topics[0];
    }
    if (next !== local.selected) {
        local.selected = next;
        if (next !== null) {
            loadDetails(next);
        }
    }
}

function select(topic) {
    if (topic !== local.selected) {
        local.selected = topic;
        loadDetails(topic);
    }
}

async function toggleDefault() {
    const accept = !topics.defaultAction.accept;
    try {
        await commandApi.topicsDefaultSet(accept);
        topics.defaultAction = { accept };
    } catch (e) {
        topics.error = errorText(e);
    }
}

async function addTopic() {
    const text = local.topicField.trim();
    if (text === "") {
        return;
    }
    const b64 = utf8ToBase64(text);
    try {
        await commandApi.topicAdd(b64);
        if (!topics.topics.includes(b64)) {
            topics.topics = [...topics.topics, b64];
        }
        local.topicField = "";
    } catch (e) {
        alertDialog(`Could not add topic: ${errorText(e)}`);
    }
}

async function removeTopic(topic) {
    if (!(await confirmDialog(`Remove topic "${label(topic)}"?`))) {
        return;
    }
    try {
        await commandApi.topicRemove(topic);
        topics.topics = topics.topics.filter((t) => t !== topic);
        const { [topic]: _s, ...sources } = topics.sources;
        const { [topic]: _f, ...forwards } = topics.forwards;
        topics.sources = sources;
        topics.forwards = forwards;
    } catch (e) {
        alertDialog(`Could not remove: ${errorText(e)}`);
    }
}

async function reloadSources(topic) {
    topics.sources = { ...topics.sources, [topic]: await commandApi.topicSourcesList(topic) };
}

async function allowSource(topic) {
    const subnet = local.sourceField.trim();
    if (subnet === "") {
        return;
    }
    try {
        await commandApi.topicSourceAdd(topic, subnet);
        await reloadSources(topic);
        local.sourceField = "";
    } catch (e) {
        alertDialog(`Could not add source: ${errorText(e)}`);
    }
}

async function removeSource(topic, subnet) {
    try {
        await commandApi.topicSourceRemove(topic, subnet);
        await reloadSources(topic);
    } catch (e) {
        alertDialog(`Could not remove source: ${errorText(e)}`);
    }
}

async function setForward(topic) {
    const path = local.forwardField.trim();
    if (path === "") {
        return;
    }
    try {
        await commandApi.topicForwardSet(topic, path);
        topics.forwards = { ...topics.forwards, [topic]: await commandApi.topicForwardGet(topic) };
        local.forwardField = "";
    } catch (e) {
        alertDialog(`Could not set forward: ${errorText(e)}`);
    }
}

async function clearForward(topic) {
    if (!(await confirmDialog("Remove forward socket?"))) {
        return;
    }
    try {
        await commandApi.topicForwardRemove(topic);
        topics.forwards = { ...topics.forwards, [topic]: null };
    } catch (e) {
        alertDialog(`Could not set forward: ${errorText(e)}`);
    }
}

// A text field with a button; Enter presses the button.
function FieldWithButton({ value, placeholder, onInput, button, onSubmit }) {
    return h(
        "form",
        {
            class: "row",
            onsubmit: (e) => {
                e.preventDefault();
                onSubmit();
            },
        },
        h("input", {
            class: "input mono",
            type: "text",
            placeholder,
            value,
            oninput: (e) => onInput(e.target.value),
        }),
        h("button", { type: "submit", class: "btn btn-outline" }, button),
    );
}

function TopicDetails(topic) {
    const sources = topics.sources[topic] || [];
    const forward = topics.forwards[topic] ?? null;
    return h(
        "div",
        { class: "card topic-details" },
        h("div", { class: "caption" }, "Selected topic"),
        h("h2", null, labelText(topic, "")),
        h("div", { class: "mono small muted" }, `base64: ${topic}`),
        h("h3", null, "Allowed source subnets"),
        sources.length === 0
            ? h("p", { class: "muted" }, "No sources — all subnets allowed for this topic.")
            : h(
                  "ul",
                  { class: "plain-list" },
                  sources.map((s) =>
                      h(
                          "li",
                          { key: s, class: "row" },
                          h("span", { class: "mono" }, s),
                          h(
                              "button",
                              { class: "btn-icon danger", title: "Remove", onclick: () => removeSource(topic, s) },
                              icon(ACTION_ICONS.trash),
                          ),
                      ),
                  ),
              ),
        FieldWithButton({
            value: local.sourceField,
            placeholder: "5a9:1c3e:7b20:4d11::/64",
            onInput: (v) => (local.sourceField = v),
            button: "Allow",
            onSubmit: () => allowSource(topic),
        }),
        h("h3", null, "Forward socket"),
        forward
            ? h(
                  "div",
                  { class: "row" },
                  h("span", { class: "mono" }, forward),
                  h("button", { class: "btn btn-outline", onclick: () => clearForward(topic) }, "Clear"),
              )
            : h("p", { class: "muted" }, "No forward configured."),
        FieldWithButton({
            value: local.forwardField,
            placeholder: "/var/run/myapp.sock",
            onInput: (v) => (local.forwardField = v),
            button: "Set",
            onSubmit: () => setForward(topic),
        }),
    );
}

function render() {
    if (node.phase !== "ready") {
        return h("p", { class: "muted empty" }, "Daemon offline.");
    }
    syncSelection();
    const accept = topics.defaultAction.accept;
    return h(
        "div",
        { class: "topics-screen two-columns" },
        h(
            "div",
            { class: "column" },
            h(
                "div",
                { class: "card" },
                h("div", { class: "caption" }, "Default action"),
                h(
                    "button",
                    { class: accept ? "btn btn-green" : "btn btn-red", onclick: toggleDefault },
                    accept ? "Accept by default" : "Reject by default",
                ),
                h(
                    "p",
                    { class: "muted small" },
                    "Controls how the daemon treats topics that aren't in the whitelist below.",
                ),
            ),
            h(
                "div",
                { class: "card" },
                h(
                    "h2",
                    null,
                    "Whitelisted topics ",
                    h("span", { class: "count" }, String(topics.topics.length)),
                ),
                topics.topics.length === 0
                    ? h("p", { class: "muted" }, "No topics yet.")
                    : h(
                          "ul",
                          { class: "plain-list selectable" },
                          topics.topics.map((t) =>
                              h(
                                  "li",
                                  {
                                      key: t,
                                      class: t === local.selected ? "row selected" : "row",
                                      onclick: () => select(t),
                                  },
                                  labelText(t, "grow"),
                                  h(
                                      "button",
                                      {
                                          class: "btn-icon danger",
                                          title: "Remove",
                                          onclick: (e) => {
                                              e.stopPropagation();
                                              removeTopic(t);
                                          },
                                      },
                                      icon(ACTION_ICONS.trash),
                                  ),
                              ),
                          ),
                      ),
                FieldWithButton({
                    value: local.topicField,
                    placeholder: "topic name",
                    onInput: (v) => (local.topicField = v),
                    button: "Add",
                    onSubmit: addTopic,
                }),
                topics.error && h("p", { class: "error-text" }, topics.error),
            ),
        ),
        h(
            "div",
            { class: "column" },
            local.selected !== null
                ? TopicDetails(local.selected)
                : h(
                      "p",
                      { class: "muted empty" },
                      "Pick a topic on the left to manage its sources and forward.",
                  ),
        ),
    );
}

export default {
    mount() {
        // The selection belongs to the visit: the next render picks the first topic again and
        // reads its sources and forward afresh.
        local.selected = null;
        if (node.phase === "ready") {
            topics.refresh();
        }
    },
    unmount() {},
    render,
};
