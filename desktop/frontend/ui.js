// Ready-made components: a modal dialog and a tab bar.
import { h, icon } from "./framework.js";
import { ACTION_ICONS } from "./icons-action.js";

let closeTopDialog = null;
document.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && closeTopDialog) {
        closeTopDialog();
    }
});

// Once a dialog is on the page, its first field (else its first button past the close button)
// takes the focus, so that typing right after opening goes into it. A dialog element is
// focused once: a re-render keeps the element and leaves the focus where the user put it.
function focusNewDialogs() {
    for (const el of document.querySelectorAll(".dialog:not([data-focused])")) {
        el.setAttribute("data-focused", "");
        const first =
            el.querySelector(".dialog-body :is(input, textarea, select):not([disabled])") ||
            el.querySelector(".dialog-body button:not([disabled])");
        if (first) {
            first.focus();
        }
    }
}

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
    // After the render that puts the dialog on the page.
    setTimeout(focusNewDialogs, 0);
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
