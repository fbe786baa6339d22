// The connector catalog: the categories, the built-in connectors and the featured MCP servers
// the settings page offers and the connectors bridge hands to the hosted web app. It reaches the
// web app, so it holds display data and local commands only; nothing that authorises a
// connector (scopes, client ids, secrets, headers, resource values) belongs here.
//
// The native side reads this file's text line by line to tell featured servers apart: every
// endpoint stands on its own `url: '…'` line, and a local server's `command: '…'` line is
// followed directly by its `args: [...]` line, values in single quotes.

import EXPERIMENTAL_CONNECTOR_PRESETS from "./experimental-connector-presets.json";

export { EXPERIMENTAL_CONNECTOR_PRESETS };

export const SETTINGS_CONNECTOR_TAB_PREFIX = "connectors/";

export const CONNECTOR_CATEGORIES = Object.freeze([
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
].map(Object.freeze));

export const BUILTIN_CONNECTORS = Object.freeze([
  {
    id: "filesystem",
    category: "device",
    icon: "\u{1F4C1}",
    iconSrc: "images/connectors/filesystem.svg",
    name: "Filesystem",
    description: "Search and read files in folders you allow on this device.",
  },
  {
    id: "bash",
    category: "device",
    icon: "\u{2328}\u{FE0F}",
    iconSrc: "images/connectors/bash.svg",
    name: "Shell",
    description: "Run shell commands inside folders you allow on this device.",
  },
  {
    id: "kavrin_mail",
    category: "communication",
    icon: "\u{2709}\u{FE0F}",
    iconSrc: "images/connectors/kavrin-mail.svg",
    name: "Kavrin Mail",
    description: "Search, read, and send encrypted email through Kavrin Mail Bridge.",
  },
  {
    id: "luminance",
    category: "work",
    icon: "\u{2696}\u{FE0F}",
    iconSrc: "images/connectors/luminance.svg",
    name: "Luminance",
    description: "Search and manage contracts, matters, documents, and annotations in your Luminance instance.",
  },
].map(Object.freeze));

export const FEATURED_MCP_SERVERS = Object.freeze([
  {
    id: 'mcp-chrome-devtools',
    server_id: 'chrome-devtools',
    category: 'developer',
    icon: '\u{1F9ED}',
    iconSrc: 'images/connectors/chrome-devtools.svg',
    name: 'Chrome DevTools',
    description: 'Let Ovra control and inspect a live Chrome browser. Requires Chrome stable, Node.js, and npm installed on your system.',
  },
  {
    id: 'mcp-slack',
    server_id: 'slack',
    category: 'communication',
    icon: '\u{1F4AC}',
    iconSrc: 'images/connectors/slack.svg',
    name: 'Slack',
    description: 'Search messages, read channels, and post to Slack.',
    url: 'https://mcp.slack.com/mcp',
  },
  {
    id: 'mcp-atlassian',
    server_id: 'atlassian',
    category: 'work',
    icon: '\u{1F4C4}',
    iconSrc: 'images/connectors/atlassian.svg',
    name: 'Atlassian Rovo',
    description: 'Search, read, and manage Atlassian (Jira & Confluence) content.',
    url: 'https://mcp.atlassian.com/v2/mcp',
  },
  {
    id: 'mcp-dropbox',
    server_id: 'dropbox',
    category: 'files',
    icon: '\u{1F4E6}',
    iconSrc: 'images/connectors/dropbox.svg',
    name: 'Dropbox',
    description: 'Browse, search, and read your Dropbox files.',
    url: 'https://mcp.dropbox.com/mcp',
  },
  {
    id: 'mcp-google-drive',
    server_id: 'google-drive',
    category: 'files',
    icon: '\u{1F4C1}',
    iconSrc: 'images/connectors/google-drive.svg',
    name: 'Google Drive',
    description: 'Search and read files in your Google Drive.',
    url: 'https://drivemcp.googleapis.com/mcp/v1',
  },
  {
    id: 'mcp-polixis',
    server_id: 'polixis',
    category: 'compliance',
    icon: '\u{1F517}',
    iconSrc: 'images/connectors/polixis.svg',
    name: 'Polixis',
    description: 'Risk intelligence and screening via Polixis.',
    url: 'https://api.polixis.com/mcp',
  },
  {
    id: 'mcp-greenhouse',
    server_id: 'greenhouse',
    category: 'recruiting',
    icon: '\u{1F331}',
    iconSrc: 'images/connectors/greenhouse.svg',
    name: 'Greenhouse',
    description: 'Search candidates, jobs, and recruiting data in Greenhouse.',
    url: 'https://mcp.greenhouse.io/mcp',
  },
  {
    id: 'mcp-figma',
    server_id: 'figma',
    category: 'work',
    icon: '\u{1F3A8}',
    iconSrc: 'images/connectors/figma.svg',
    name: 'Figma',
    description: 'Design context from Figma files\u2014frames, components, and Dev Mode metadata for code generation.',
    url: 'http://127.0.0.1:3845/mcp',
  },
  {
    id: 'mcp-zendesk',
    server_id: 'zendesk',
    category: 'support',
    icon: '\u{1F3AB}',
    iconSrc: 'images/connectors/zendesk.svg',
    name: 'Zendesk',
    description: 'Search tickets and Help Center articles using your own Zendesk permissions (Support & Guide APIs).',
    command: 'npx',
    args: ['-y', '@fruggr/zendesk-mcp-server@3.3.0'],
  },
  {
    id: 'mcp-grafana',
    server_id: 'grafana',
    category: 'observability',
    icon: '\u{1F4CA}',
    iconSrc: 'images/connectors/grafana.svg',
    name: 'Grafana',
    description: 'Query metrics, logs, dashboards, and alerts in Grafana Cloud or any Grafana instance.',
    url: 'https://mcp.grafana.com/mcp',
  },
  {
    id: 'mcp-linear',
    server_id: 'linear',
    category: 'work',
    icon: '\u{1F4D0}',
    iconSrc: 'images/connectors/linear-logo.svg',
    name: 'Linear',
    description: 'Find, create, and update Linear issues, projects, and comments.',
    url: 'https://mcp.linear.app/mcp',
  },
  {
    id: 'mcp-granola',
    server_id: 'granola',
    category: 'work',
    icon: '\u{1F4DD}',
    iconSrc: 'images/connectors/granola-ai.svg',
    name: 'Granola',
    description: 'Search and read your Granola meeting notes and transcripts.',
    url: 'https://mcp.granola.ai/mcp',
  },
  {
    id: 'mcp-wispr-flow',
    server_id: 'wispr-flow',
    category: 'work',
    icon: '\u{1F399}\u{FE0F}',
    iconSrc: 'images/connectors/wispr-flow.svg',
    name: 'Wispr Flow',
    description: 'Find meeting notes, transcripts, and calendar context from Wispr Flow.',
    url: 'https://api.wisprflow.ai/connect/mcp',
  },
  {
    id: 'mcp-brandfetch',
    server_id: 'brandfetch',
    category: 'work',
    icon: '\u{1F3F7}\u{FE0F}',
    iconSrc: 'images/connectors/brandfetch.svg',
    name: 'Brandfetch',
    description: 'Search brands and get their logos, colors, fonts, and company data.',
    url: 'https://mcp.brandfetch.io/mcp',
  },
  {
    id: 'mcp-asana',
    server_id: 'asana',
    category: 'work',
    icon: '\u{2705}',
    iconSrc: 'images/connectors/asana-logo.svg',
    name: 'Asana',
    description: 'Search and manage Asana tasks and projects, using an Asana MCP app of your own.',
    url: 'https://mcp.asana.com/v2/mcp',
  },
  {
    id: 'mcp-github',
    server_id: 'github',
    category: 'developer',
    icon: '\u{1F419}',
    iconSrc: 'images/connectors/github-logo.svg',
    name: 'GitHub',
    description: 'Work with repositories, issues, pull requests, and Actions, signed in with a personal access token.',
    url: 'https://api.githubcopilot.com/mcp/',
  },
  {
    id: 'mcp-pagerduty',
    server_id: 'pagerduty',
    category: 'observability',
    icon: '\u{1F6A8}',
    iconSrc: 'images/connectors/pagerduty-logo.svg',
    name: 'PagerDuty',
    description: 'Look up incidents, services, schedules, and on-call, signed in with an API token.',
    url: 'https://mcp.pagerduty.com/mcp',
  },
  {
    id: 'mcp-datadog',
    server_id: 'datadog',
    category: 'observability',
    icon: '\u{1F436}',
    iconSrc: 'images/connectors/datadog-logo.svg',
    name: 'Datadog',
    description: 'Search logs, metrics, traces, monitors, and incidents in Datadog.',
    url: 'https://mcp.datadoghq.com/v1/mcp',
  },
  {
    id: 'mcp-snowflake',
    server_id: 'snowflake',
    category: 'data',
    icon: '\u{2744}\u{FE0F}',
    iconSrc: 'images/connectors/snowflake-logo.svg',
    name: 'Snowflake',
    description: 'Query your Snowflake data through a Snowflake-managed MCP server, signed in with a programmatic access token.',
  },
  {
    id: 'mcp-databricks',
    server_id: 'databricks',
    category: 'data',
    icon: '\u{1F9F1}',
    iconSrc: 'images/connectors/databricks-logo.svg',
    name: 'Databricks',
    description: 'Run SQL on your Databricks workspace, signed in with a personal access token.',
  },
  {
    id: 'mcp-bigquery',
    server_id: 'bigquery',
    category: 'data',
    icon: '\u{1F4CA}',
    iconSrc: 'images/connectors/bigquery-logo.svg',
    name: 'BigQuery',
    description: 'Explore datasets and run queries in BigQuery with your Google account.',
    url: 'https://bigquery.googleapis.com/mcp',
  },
  {
    id: 'mcp-salesforce',
    server_id: 'salesforce',
    category: 'sales',
    icon: '\u{2601}\u{FE0F}',
    iconSrc: 'images/connectors/salesforce.svg',
    name: 'Salesforce',
    description: 'Read and update Salesforce records through a Salesforce Hosted MCP server, using an External Client App of your own.',
  },
  {
    id: 'mcp-stripe',
    server_id: 'stripe',
    category: 'finance',
    icon: '\u{1F4B3}',
    iconSrc: 'images/connectors/stripe.svg',
    name: 'Stripe',
    description: 'Look up customers, payments, invoices, and subscriptions in your Stripe account.',
    url: 'https://mcp.stripe.com',
  },
  {
    id: 'mcp-alpha-vantage',
    server_id: 'alpha-vantage',
    category: 'finance',
    icon: '\u{1F4C8}',
    iconSrc: 'images/connectors/alphavantage.svg',
    name: 'Alpha Vantage',
    description: 'Get stock, forex, crypto, and economic market data from Alpha Vantage.',
    url: 'https://mcp.alphavantage.co/mcp',
  },
  {
    id: 'mcp-13f-ai',
    server_id: '13f-ai',
    category: 'finance',
    icon: '\u{1F3E6}',
    iconSrc: 'images/connectors/13f-ai.svg',
    name: '13f.ai',
    description: 'Look up institutional investment holdings from SEC 13F filings.',
    url: 'https://13f.ai/api/mcp',
  },
  {
    id: 'mcp-tavily',
    server_id: 'tavily',
    category: 'research',
    icon: '\u{1F50E}',
    iconSrc: 'images/connectors/tavily.svg',
    name: 'Tavily',
    description: 'Search the web, and extract, crawl, and map pages with Tavily.',
    url: 'https://mcp.tavily.com/mcp',
  },
  {
    id: 'mcp-alphaxiv',
    server_id: 'alphaxiv',
    category: 'research',
    icon: '\u{1F4C4}',
    iconSrc: 'images/connectors/alphaxiv.svg',
    name: 'alphaXiv',
    description: 'Search arXiv papers and read their discussions and summaries on alphaXiv.',
    url: 'https://api.alphaxiv.org/mcp/v1',
  },
  {
    id: 'mcp-papernexus',
    server_id: 'papernexus',
    category: 'research',
    icon: '\u{1F578}\u{FE0F}',
    iconSrc: 'images/connectors/papernexus.svg',
    name: 'Paper Nexus',
    description: 'Explore research papers through their citation networks, and read your Paper Nexus library.',
    url: 'https://papernexus.example/mcp',
  },
  {
    id: 'mcp-pubmed',
    server_id: 'pubmed',
    category: 'research',
    icon: '\u{1F4DA}',
    iconSrc: 'images/connectors/pubmed.svg',
    name: 'PubMed',
    description: 'Search biomedical literature and read article metadata and abstracts from PubMed.',
    url: 'https://pubmed.lifescience-mcp.example/mcp',
  },
  {
    id: 'mcp-biorxiv',
    server_id: 'biorxiv',
    category: 'research',
    icon: '\u{1F9EC}',
    iconSrc: 'images/connectors/biorxiv.svg',
    name: 'bioRxiv',
    description: 'Search and read bioRxiv and medRxiv preprints in the life and health sciences.',
    url: 'https://lifescience-mcp.example/biorxiv/mcp',
  },
  {
    id: 'mcp-clinical-trials',
    server_id: 'clinical-trials',
    category: 'research',
    icon: '\u{1FA7A}',
    iconSrc: 'images/connectors/clinicaltrials.svg',
    name: 'Clinical Trials',
    description: 'Search and read study records from the ClinicalTrials.gov registry.',
    url: 'https://lifescience-mcp.example/clinical_trials/mcp',
  },
  {
    id: 'mcp-chembl',
    server_id: 'chembl',
    category: 'research',
    icon: '\u{2697}\u{FE0F}',
    iconSrc: 'images/connectors/chembl.svg',
    name: 'ChEMBL',
    description: 'Look up bioactive molecules, drug targets, and assay data in ChEMBL.',
    url: 'https://lifescience-mcp.example/chembl/mcp',
  },
  {
    id: 'mcp-open-targets',
    server_id: 'open-targets',
    category: 'research',
    icon: '\u{1F3AF}',
    iconSrc: 'images/connectors/open-targets.svg',
    name: 'Open Targets',
    description: 'Explore target\u2013disease associations and evidence for drug target discovery.',
    url: 'https://mcp.platform.opentargets.org/mcp',
  },
  {
    id: 'mcp-sonos',
    server_id: 'sonos',
    category: 'home',
    icon: '\u{1F50A}',
    iconSrc: 'images/connectors/sonos.svg',
    name: 'Sonos',
    description: 'Play music, set volume, and group or move audio between the speakers in your Sonos system.',
    url: 'https://mcp.sonos.com/mcp',
  },
].map(Object.freeze));

const experimental = new Set(EXPERIMENTAL_CONNECTOR_PRESETS);

// Featured entries in catalog order; the experimental ones only while the desktop flag is on.
export function getFeaturedMcpServers(experimentalConnectors) {
  return FEATURED_MCP_SERVERS.filter((entry) => experimentalConnectors || !experimental.has(entry.server_id));
}

// Connectors the user added themselves fall under "custom".
export function categoryOf(connectorId) {
  const entry =
    BUILTIN_CONNECTORS.find((c) => c.id === connectorId) ?? FEATURED_MCP_SERVERS.find((c) => c.id === connectorId);
  return entry ? entry.category : "custom";
}

const ZENDESK_DOMAIN_SUFFIX = ".zendesk.com";

// The bare subdomain of whatever the user typed for their help desk ("https://Acme.zendesk.com/
// agent" gives "acme"), or null when it is not a usable name. The native side accepts only the
// same form when it vouches for the local server.
export function zendeskSubdomain(typed) {
  let name = String(typed ?? "").trim().toLowerCase();
  name = name.replace(/^https?:\/\//, "");
  const slash = name.indexOf("/");
  if (slash >= 0) name = name.slice(0, slash);
  if (name.endsWith(ZENDESK_DOMAIN_SUFFIX)) name = name.slice(0, -ZENDESK_DOMAIN_SUFFIX.length);
  return /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/.test(name) ? name : null;
}
