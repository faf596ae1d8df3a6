// Functions shared by the screens: byte counts, base64 text, ports, endpoints, countdowns and
// shortened texts.

const UNITS = ["B", "KiB", "MiB", "GiB", "TiB"];

// 0 gives "0 B"; otherwise the largest power of 1024 not above the count picks the unit (at
// most TiB), with two decimals except for plain bytes.
export function formatBytes(count) {
    const n = Number(count);
    if (!Number.isFinite(n) || n <= 0) {
        return "0 B";
    }
    let exp = 0;
    while (exp < UNITS.length - 1 && n >= Math.pow(1024, exp + 1)) {
        exp += 1;
    }
    const value = n / Math.pow(1024, exp);
    return `${exp === 0 ? value.toFixed(0) : value.toFixed(2)} ${UNITS[exp]}`;
}

export function utf8ToBase64(text) {
    const bytes = new TextEncoder().encode(String(text));
    let binary = "";
    for (const b of bytes) {
        binary += String.fromCharCode(b);
    }
    return btoa(binary);
}

// Standard base64 with "=" fill, length a multiple of four; anything else is not base64 here
// (atob alone would also take missing fill and blanks).
const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

// The decoded bytes, or null when `text` is not valid base64.
export function decodeBase64(text) {
    if (typeof text !== "string" || !BASE64.test(text)) {
        return null;
    }
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) {
        bytes[i] = binary.charCodeAt(i);
    }
    return bytes;
}

export function base64ToUtf8(text) {
    const bytes = decodeBase64(text);
    if (bytes === null) {
        return text;
    }
    return new TextDecoder("utf-8").decode(bytes);
}

export function isPrintableBase64(text) {
    const bytes = decodeBase64(text);
    if (bytes === null) {
        return false;
    }
    for (const b of bytes) {
        if (b === 0 || (b < 32 && b !== 9 && b !== 10 && b !== 13)) {
            return false;
        }
    }
    return true;
}

// A port from a stored value or a form field: null for nothing, null, "", 0 and for anything
// that is not an integer from 1 to 65535.
export function normalisePort(value) {
    if (value === undefined || value === null || value === "" || value === 0) {
        return null;
    }
    let n;
    if (typeof value === "number") {
        n = value;
    } else if (typeof value === "string") {
        const t = value.trim();
        if (!/^\d+$/.test(t)) {
            return null;
        }
        n = Number(t);
    } else {
        return null;
    }
    return Number.isInteger(n) && n >= 1 && n <= 65535 ? n : null;
}

export function formatEndpoint(endpoint) {
    return `${endpoint.proto}://${endpoint.socketAddr}`;
}

// "tcp://" or "quic://" (any case), a host, ":" and a decimal port.
export function isPeerEndpoint(text) {
    return /^(tcp|quic):\/\/.+:\d+$/i.test(text);
}

export function isHexKey(text) {
    return /^[0-9a-fA-F]{64}$/.test(text);
}

// Lines of a text area, trimmed, without empty ones.
export function splitLines(text) {
    return String(text)
        .split(/\r?\n/)
        .map((line) => line.trim())
        .filter((line) => line !== "");
}

// The time left of a queried subnet as the Routes screen shows it. The daemon sends the whole
// seconds left when it answered, as decimal text ("0" to "4"); `receivedAtMs` is when that answer
// arrived, so the count goes on between two polls. Any other text is shown as it is.
export function formatExpiresIn(expiration, nowMs, receivedAtMs = nowMs) {
    const text = String(expiration);
    if (!/^\d+$/.test(text)) {
        return text;
    }
    const s = Number(text) - Math.max(0, Math.floor((nowMs - receivedAtMs) / 1000));
    if (s < 0) {
        return "expired";
    }
    if (s < 60) {
        return `${s}s`;
    }
    if (s < 3600) {
        return `${Math.floor(s / 60)}m ${s % 60}s`;
    }
    return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
}

// Long addresses keep their first 12 and last 10 characters.
export function shortenMiddle(text) {
    const t = String(text);
    return t.length > 28 ? `${t.slice(0, 12)}…${t.slice(-10)}` : t;
}

// Remote text with its invisible characters shown: format characters (bidirectional overrides,
// isolates and marks, zero-width characters) and control characters other than line breaks
// and tab become "<U+XXXX>", so that no peer can make a text read other than it is.
const INVISIBLE = /[\p{Cf}\p{Cc}\u2028\u2029]/gu;

export function visibleText(text) {
    return String(text).replace(INVISIBLE, (c) =>
        c === "\n" || c === "\r" || c === "\t"
            ? c
            : `<U+${c.codePointAt(0).toString(16).toUpperCase().padStart(4, "0")}>`,
    );
}
