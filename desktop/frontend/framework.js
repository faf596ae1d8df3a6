// The component framework: virtual nodes built with h() and patched onto the DOM, one root
// re-rendered whole when anything changed, and the small components every screen uses (icons,
// shortened texts). A screen keeps the cost of a re-render to what changed by handing back the
// same virtual node for a part that did not change (the patch skips it whole), and by keying
// list items (they are moved, not rebuilt, when items are added in front).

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

// Whether every child has a key, each key once.
function uniquelyKeyed(children) {
    if (children.length === 0) {
        return false;
    }
    const seen = new Set();
    for (const c of children) {
        if (c.text !== undefined || c.props.key === undefined || seen.has(c.props.key)) {
            return false;
        }
        seen.add(c.props.key);
    }
    return true;
}

// Children matched by key: a kept item keeps its element (moved into place), a new one is
// created, a gone one removed.
function patchKeyed(el, nodes, oldKids, newKids) {
    const old = new Map();
    oldKids.forEach((c, i) => old.set(c.props.key, { v: c, el: nodes[i] }));
    let at = 0;
    for (const c of newKids) {
        const found = old.get(c.props.key);
        const here = el.childNodes[at] || null;
        if (found) {
            old.delete(c.props.key);
            if (found.el !== here) {
                el.insertBefore(found.el, here);
            }
            patch(el, found.el, found.v, c);
        } else {
            el.insertBefore(createNode(c), here);
        }
        at++;
    }
    for (const gone of old.values()) {
        el.removeChild(gone.el);
    }
}

function patch(parent, el, oldV, newV) {
    if (oldV === newV && oldV !== undefined) {
        // The same virtual node: nothing below it changed.
        return;
    }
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
    if (uniquelyKeyed(oldV.children) && uniquelyKeyed(newV.children)) {
        patchKeyed(el, nodes, oldV.children, newV.children);
        return;
    }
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

