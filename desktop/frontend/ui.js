// Ready-made components: a modal dialog and a tab bar.
import { ACTION_ICONS } from "./icons-action.js";
import { h, icon } from "./main.js";

let closeTopDialog = null;
document.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && closeTopDialog) {
        closeTopDialog();
    }
});

// Dialog({open, title, onClose, children}): nothing while closed. The backdrop, the close
// button and Escape all call onClose.
export function Dialog({ open, title, onClose, children }) {
    if (!open) {
        if (closeTopDialog === onClose) {
            closeTopDialog = null;
        }
        return null;
    }
    closeTopDialog = onClose;
    return h(
        "div",
        {
            class: "overlay dialog-backdrop",
            onclick: (e) => {
                if (e.target === e.currentTarget) {
                    onClose();
                }
            },
        },
        h(
            "div",
            { class: "dialog", role: "dialog", "aria-modal": "true" },
            h(
                "div",
                { class: "dialog-head" },
                h("h2", null, title),
                h(
                    "button",
                    { class: "btn-icon", title: "Close", onclick: () => onClose() },
                    icon(ACTION_ICONS.close),
                ),
            ),
            h("div", { class: "dialog-body" }, children),
        ),
    );
}

// Tabs({tabs: [{id, label, count}], active, onSelect}).
export function Tabs({ tabs, active, onSelect }) {
    return h(
        "div",
        { class: "tabs", role: "tablist" },
        tabs.map((t) =>
            h(
                "button",
                {
                    key: t.id,
                    role: "tab",
                    class: t.id === active ? "tab active" : "tab",
                    "aria-selected": t.id === active ? "true" : "false",
                    onclick: () => onSelect(t.id),
                },
                t.label,
                t.count !== undefined && h("span", { class: "tab-count" }, String(t.count)),
            ),
        ),
    );
}
