// The connectors the app knows how to set up: display data and local commands only. This text
// reaches the hosted web app, so nothing that authorises a connector (scopes, client ids,
// secrets, headers) belongs here.
import EXPERIMENTAL_CONNECTOR_PRESETS from "./experimental-connector-presets.json";

export { EXPERIMENTAL_CONNECTOR_PRESETS };

export const SETTINGS_CONNECTOR_TAB_PREFIX = "connectors/";

export const CONNECTOR_CATEGORIES = [
  { id: "device", label: "This device" },
  { id: "communication", label: "Communication" },
  { id: "files", label: "Files & storage" },
  { id: "work", label: "Work & projects" },
  { id: "sales", label: "Sales & CRM" },
  { id: "finance", label: "Finance" },
  { id: "support", label: "Support" },
  { id: "recruiting", label: "Recruiting" },
  { id: "observability", label: "Observability" },
  { id: "data", label: "Data & analytics" },
  { id: "developer", label: "Developer tools" },
  { id: "compliance", label: "Compliance" },
  { id: "research", label: "Research" },
  { id: "home", label: "Home & entertainment" },
  { id: "custom", label: "Custom" },
];

const icon = (file) => `images/connectors/${file}`;

export const BUILTIN_CONNECTORS = [
  {
    id: "filesystem",
    category: "device",
    icon: "\u{1F4C1}",
    iconSrc: icon("filesystem.svg"),
    name: "Filesystem",
    description: "Search and read files in folders you allow on this device.",
  },
  {
    id: "bash",
    category: "device",
    icon: "\u2328\uFE0F",
    iconSrc: icon("bash.svg"),
    name: "Shell",
    description: "Run shell commands inside folders you allow on this device.",
  },
  {
    id: "kavrin_mail",
    category: "communication",
    icon: "\u2709\uFE0F",
    iconSrc: icon("kavrin-mail.svg"),
    name: "Kavrin Mail",
    description: "Search, read, and send encrypted email through Kavrin Mail Bridge.",
  },
  {
    id: "luminance",
    category: "work",
    icon: "\u2696\uFE0F",
    iconSrc: icon("luminance.svg"),
    name: "Luminance",
    description: "Search and manage contracts, matters, documents, and annotations in your Luminance instance.",
  },
];

function server(serverId, name, category, emoji, file, description, extra = {}) {
  return { id: `mcp-${serverId}`, server_id: serverId, category, icon: emoji, iconSrc: icon(file), name, description, ...extra };
}

export const FEATURED_MCP_SERVERS = [
  server("chrome-devtools", "Chrome DevTools", "developer", "\u{1F9ED}", "chrome-devtools.svg",
    "Let Ovra control and inspect a live Chrome browser. Requires Chrome stable, Node.js, and npm installed on your system."),
  server("slack", "Slack", "communication", "\u{1F4AC}", "slack.svg", "Search messages, read channels, and post to Slack."),
  server("atlassian", "Atlassian Rovo", "work", "\u{1F4C4}", "atlassian.svg",
    "Search, read, and manage Atlassian (Jira & Confluence) content."),
  server("dropbox", "Dropbox", "files", "\u{1F4E6}", "dropbox.svg", "Browse, search, and read your Dropbox files."),
  server("google-drive", "Google Drive", "files", "\u{1F4C1}", "google-drive.svg", "Search and read files in your Google Drive."),
  server("polixis", "Polixis", "compliance", "\u{1F517}", "polixis.svg", "Risk intelligence and screening via Polixis."),
  server("greenhouse", "Greenhouse", "recruiting", "\u{1F331}", "greenhouse.svg",
    "Search candidates, jobs, and recruiting data in Greenhouse."),
  server("figma", "Figma", "work", "\u{1F3A8}", "figma.svg",
    "Design context from Figma files\u2014frames, components, and Dev Mode metadata for code generation."),
  server("zendesk", "Zendesk", "support", "\u{1F3AB}", "zendesk.svg",
    "Search tickets and Help Center articles using your own Zendesk permissions (Support & Guide APIs).",
    { command: "npx", args: ["-y", "@fruggr/zendesk-mcp-server@3.3.0"] }),
  server("grafana", "Grafana", "observability", "\u{1F4CA}", "grafana.svg",
    "Query metrics, logs, dashboards, and alerts in Grafana Cloud or any Grafana instance."),
  server("linear", "Linear", "work", "\u{1F4D0}", "linear-logo.svg", "Find, create, and update Linear issues, projects, and comments."),
  server("granola", "Granola", "work", "\u{1F4DD}", "granola-ai.svg", "Search and read your Granola meeting notes and transcripts."),
  server("wispr-flow", "Wispr Flow", "work", "\u{1F399}\uFE0F", "wispr-flow.svg",
    "Find meeting notes, transcripts, and calendar context from Wispr Flow."),
  server("brandfetch", "Brandfetch", "work", "\u{1F3F7}\uFE0F", "brandfetch.svg",
    "Search brands and get their logos, colors, fonts, and company data."),
  server("asana", "Asana", "work", "\u2705", "asana-logo.svg",
    "Search and manage Asana tasks and projects, using an Asana MCP app of your own."),
  server("github", "GitHub", "developer", "\u{1F419}", "github-logo.svg",
    "Work with repositories, issues, pull requests, and Actions, signed in with a personal access token."),
  server("pagerduty", "PagerDuty", "observability", "\u{1F6A8}", "pagerduty-logo.svg",
    "Look up incidents, services, schedules, and on-call, signed in with an API token."),
  server("datadog", "Datadog", "observability", "\u{1F436}", "datadog-logo.svg",
    "Search logs, metrics, traces, monitors, and incidents in Datadog."),
  server("snowflake", "Snowflake", "data", "\u2744\uFE0F", "snowflake-logo.svg",
    "Query your Snowflake data through a Snowflake-managed MCP server, signed in with a programmatic access token."),
  server("databricks", "Databricks", "data", "\u{1F9F1}", "databricks-logo.svg",
    "Run SQL on your Databricks workspace, signed in with a personal access token."),
  server("bigquery", "BigQuery", "data", "\u{1F4CA}", "bigquery-logo.svg",
    "Explore datasets and run queries in BigQuery with your Google account."),
  server("salesforce", "Salesforce", "sales", "\u2601\uFE0F", "salesforce.svg",
    "Read and update Salesforce records through a Salesforce Hosted MCP server, using an External Client App of your own."),
  server("stripe", "Stripe", "finance", "\u{1F4B3}", "stripe.svg",
    "Look up customers, payments, invoices, and subscriptions in your Stripe account."),
  server("alpha-vantage", "Alpha Vantage", "finance", "\u{1F4C8}", "alphavantage.svg",
    "Get stock, forex, crypto, and economic market data from Alpha Vantage."),
  server("13f-ai", "13F.ai", "finance", "\u{1F3E6}", "13f-ai.svg", "Look up institutional investment holdings from SEC 13F filings."),
  server("tavily", "Tavily", "research", "\u{1F50E}", "tavily.svg", "Search the web, and extract, crawl, and map pages with Tavily."),
  server("alphaxiv", "alphaXiv", "research", "\u{1F4C4}", "alphaxiv.svg",
    "Search arXiv papers and read their discussions and summaries on alphaXiv."),
  server("papernexus", "Paper Nexus", "research", "\u{1F578}\uFE0F", "papernexus.svg",
    "Explore research papers through their citation networks, and read your Paper Nexus library."),
  server("pubmed", "PubMed", "research", "\u{1F4DA}", "pubmed.svg",
    "Search biomedical literature and read article metadata and abstracts from PubMed."),
  server("biorxiv", "bioRxiv", "research", "\u{1F9EC}", "biorxiv.svg",
    "Search and read bioRxiv and medRxiv preprints in the life and health sciences."),
  server("clinical-trials", "Clinical Trials", "research", "\u{1FA7A}", "clinicaltrials.svg",
    "Search and read study records from the ClinicalTrials.gov registry."),
  server("chembl", "ChEMBL", "research", "\u2697\uFE0F", "chembl.svg",
    "Look up bioactive molecules, drug targets, and assay data in ChEMBL."),
  server("open-targets", "Open Targets", "research", "\u{1F3AF}", "open-targets.svg",
    "Explore target\u2013disease associations and evidence for drug target discovery."),
  server("sonos", "Sonos", "home", "\u{1F50A}", "sonos.svg",
    "Play music, set volume, and group or move audio between the speakers in your Sonos system."),
];

const categories = new Map([...BUILTIN_CONNECTORS, ...FEATURED_MCP_SERVERS].map((entry) => [entry.id, entry.category]));

// Connectors the user added fall under "custom".
export function categoryOf(connectorId) {
  return categories.get(connectorId) ?? "custom";
}

export function getFeaturedMcpServers(experimentalConnectors) {
  if (experimentalConnectors === true) return FEATURED_MCP_SERVERS.slice();
  return FEATURED_MCP_SERVERS.filter((entry) => !EXPERIMENTAL_CONNECTOR_PRESETS.includes(entry.server_id));
}
