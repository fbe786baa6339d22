// Without a native side (a plain browser build of the web app): the connector gateway over
// HTTP, and one page-side tool, a fetch subject to the browser's CORS rules.

const TEXT_LIMIT = 100000;

export const BROWSER_ONLY_MANIFEST = {
  id: "browser",
  display_name: "Browser",
  version: "1.0.0",
  readiness: { state: "ready" },
  status: { state: "ready" },
  enabled: true,
  tools: [
    {
      name: "fetch",
      description: "Fetch a URL (subject to browser CORS restrictions).",
      input_schema: {
        type: "object",
        properties: {
          url: { type: "string" },
          format: { type: "string", enum: ["text", "html", "json"], default: "text" },
        },
        required: ["url"],
      },
    },
  ],
};

// The gateway's answer as JSON; null when it answers 404 (no gateway for this build).
export async function gatewayFetch(base, path, options = {}) {
  const response = await fetch(base + path, {
    credentials: "include",
    headers: { "Content-Type": "application/json" },
    ...options,
  });
  if (response.status === 404) return null;
  if (!response.ok) {
    const text = await response.text().catch(() => "");
    throw new Error(text || `Gateway error ${response.status}`);
  }
  return response.json();
}

export function stripHtml(html) {
  return String(html)
    .replace(/<(script|style|noscript|svg|head)\b[\s\S]*?<\/\1\s*>/gi, " ")
    .replace(/<[^>]*>/g, " ")
    .replace(/\s+/g, " ")
    .trim();
}

export function truncateText(text) {
  if (text.length <= TEXT_LIMIT) return text;
  return `${text.slice(0, TEXT_LIMIT)}\n\n[truncated: ${text.length} characters in page, showing first ${TEXT_LIMIT}]`;
}

export async function browserClientFetch(input) {
  const args = input !== null && typeof input === "object" ? input : {};
  const response = await fetch(args.url, { credentials: "omit" });
  const body = await response.text();
  const format = args.format || "text";
  let content;
  if (format === "html") {
    content = body;
  } else if (format === "json") {
    try {
      content = JSON.parse(body);
    } catch {
      content = { raw: body };
    }
  } else {
    content = truncateText(stripHtml(body));
  }
  return {
    url: args.url,
    status: response.status,
    content_type: response.headers.get("content-type") || "",
    format,
    content,
  };
}
