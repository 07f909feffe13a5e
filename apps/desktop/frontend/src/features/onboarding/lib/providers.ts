// Which form an address belongs to, the presets of the providers that need
// an app password over IMAP, and the settings the forms send.

export type Security = "tls" | "starttls";

export interface ServerSettings {
  host: string;
  port: number;
  security: string;
  username: string;
}

export interface ImapSettings {
  imap: ServerSettings;
  smtp: ServerSettings;
}

export interface ImapDetection {
  found: boolean;
  oauth_provider: string;
  settings: ImapSettings;
  source: string;
  app_password_hint: string;
  app_password_doc_url: string;
}

// The manual form keeps every value as text while it is edited.
export interface ManualFields {
  imapHost: string;
  imapPort: string;
  imapSecurity: Security;
  smtpHost: string;
  smtpPort: string;
  smtpSecurity: Security;
  username: string;
}

export const emptyManual: ManualFields = {
  imapHost: "",
  imapPort: "993",
  imapSecurity: "tls",
  smtpHost: "",
  smtpPort: "587",
  smtpSecurity: "starttls",
  username: "",
};

export interface Hint {
  text: string;
  url: string;
}

export type PresetId = "icloud" | "yahoo" | "fastmail";

export interface Step {
  text: string;
  link?: { label: string; url: string };
}

export interface Preset {
  id: PresetId;
  title: string;
  intro: string;
  steps: Step[];
  passwordLabel: string;
  passwordPlaceholder?: string;
  imapHost: string;
  smtpHost: string;
  smtpPort: number;
  smtpSecurity: Security;
  hint: Hint;
}

export const links = {
  googleTwoStep: "https://myaccount.google.com/signinoptions/twosv",
  googleAppPasswords: "https://myaccount.google.com/apppasswords",
  googlePermissions: "https://myaccount.google.com/connections",
  appleAccount: "https://account.apple.com/account/manage",
  appleHelp: "https://support.apple.com/102654",
  yahooSecurity: "https://login.yahoo.com/account/security",
  yahooHelp: "https://help.yahoo.com/kb/SLN15241.html",
  fastmailSecurity: "https://app.fastmail.com/settings/security/integrations",
  fastmailHelp: "https://www.fastmail.help/hc/en-us/articles/360058752854",
};

export const presets: Record<PresetId, Preset> = {
  icloud: {
    id: "icloud",
    title: "Connect iCloud Mail",
    intro: "iCloud Mail needs an app-specific password, a separate password Apple creates for one app.",
    steps: [
      { text: "Sign in to your Apple Account and open Sign-In and Security.", link: { label: "Apple Account", url: links.appleAccount } },
      { text: "Choose App-Specific Passwords and create one named Varlo." },
      { text: "Paste the password below." },
    ],
    passwordLabel: "App-specific password",
    passwordPlaceholder: "abcd-efgh-ijkl-mnop",
    imapHost: "imap.mail.me.com",
    smtpHost: "smtp.mail.me.com",
    smtpPort: 587,
    smtpSecurity: "starttls",
    hint: {
      text: "iCloud Mail needs an app-specific password for mail apps. An address on a custom domain may need your iCloud address as the user name.",
      url: links.appleHelp,
    },
  },
  yahoo: {
    id: "yahoo",
    title: "Connect Yahoo Mail",
    intro: "Yahoo Mail needs an app password, a separate password Yahoo creates for one app.",
    steps: [
      { text: "Open your Yahoo account's security settings.", link: { label: "Account security", url: links.yahooSecurity } },
      { text: "Choose Generate app password and name it Varlo." },
      { text: "Paste the password below." },
    ],
    passwordLabel: "App password",
    imapHost: "imap.mail.yahoo.com",
    smtpHost: "smtp.mail.yahoo.com",
    smtpPort: 465,
    smtpSecurity: "tls",
    hint: { text: "Yahoo Mail needs an app password for mail apps.", url: links.yahooHelp },
  },
  fastmail: {
    id: "fastmail",
    title: "Connect Fastmail with IMAP",
    intro: "Fastmail needs an app password for IMAP. Create one in Fastmail's settings under Privacy & Security, with the default access to mail, contacts and calendars.",
    steps: [
      { text: "Open Fastmail's security settings.", link: { label: "Privacy & Security", url: links.fastmailSecurity } },
      { text: "Under App passwords, choose New app password and keep the default access." },
      { text: "Paste the password below." },
    ],
    passwordLabel: "App password",
    imapHost: "imap.fastmail.com",
    smtpHost: "smtp.fastmail.com",
    smtpPort: 465,
    smtpSecurity: "tls",
    hint: { text: "Fastmail needs an app password for mail apps.", url: links.fastmailHelp },
  },
};

export const googleImapHost = "imap.gmail.com";

const googleDomains = new Set(["gmail.com", "googlemail.com"]);
const icloudDomains = new Set(["icloud.com", "me.com", "mac.com"]);
// Yahoo's older mail brands; Yahoo Japan is a separate service and goes
// through discovery like any other domain.
const yahooBrands = new Set(["ymail.com", "rocketmail.com"]);
const yahooJapan = "yahoo.co.jp";

function domainOf(email: string): string {
  const at = email.trim().lastIndexOf("@");
  return at < 0 ? "" : email.trim().slice(at + 1).toLowerCase();
}

export function isYahooDomain(domain: string): boolean {
  if (domain === yahooJapan) return false;
  return domain.startsWith("yahoo.") || yahooBrands.has(domain);
}

// Where "Continue" of the plain IMAP form goes before any lookup.
export type Route = { to: "gmail" } | { to: "preset"; preset: PresetId } | { to: "detect" };

export function routeByDomain(email: string): Route {
  const domain = domainOf(email);
  if (googleDomains.has(domain)) return { to: "gmail" };
  if (icloudDomains.has(domain)) return { to: "preset", preset: "icloud" };
  if (isYahooDomain(domain)) return { to: "preset", preset: "yahoo" };
  return { to: "detect" };
}

// Where a detection leads when its IMAP host is a provider with its own form.
export function routeByHost(host: string): Route | undefined {
  const h = host.trim().toLowerCase();
  if (h === googleImapHost) return { to: "gmail" };
  if (h === presets.icloud.imapHost) return { to: "preset", preset: "icloud" };
  if (h === presets.yahoo.imapHost) return { to: "preset", preset: "yahoo" };
  return undefined;
}

export function presetSettings(preset: Preset, email: string): ImapSettings {
  const user = email.trim();
  return {
    imap: { host: preset.imapHost, port: 993, security: "tls", username: user },
    smtp: { host: preset.smtpHost, port: preset.smtpPort, security: preset.smtpSecurity, username: user },
  };
}

const security = (s: string): Security => (s === "starttls" ? "starttls" : "tls");

export function manualFromSettings(s: ImapSettings): ManualFields {
  return {
    imapHost: s.imap.host,
    imapPort: String(s.imap.port),
    imapSecurity: security(s.imap.security),
    smtpHost: s.smtp.host,
    smtpPort: String(s.smtp.port),
    smtpSecurity: security(s.smtp.security),
    username: s.imap.username || s.smtp.username,
  };
}

function port(text: string): number {
  const t = text.trim();
  return /^\d+$/.test(t) ? Number(t) : 0;
}

export function settingsFromManual(m: ManualFields): ImapSettings {
  const username = m.username.trim();
  return {
    imap: { host: m.imapHost.trim(), port: port(m.imapPort), security: m.imapSecurity, username },
    smtp: { host: m.smtpHost.trim(), port: port(m.smtpPort), security: m.smtpSecurity, username },
  };
}

// A Google app password is 16 letters; Google shows it in four groups.
export function looksLikeOtherPassword(text: string): boolean {
  if (text.trim() === "") return false;
  return !/^[a-z]{16}$/.test(text.replace(/\s+/gu, ""));
}

export function isValidPort(text: string): boolean {
  const n = port(text);
  return n >= 1 && n <= 65535;
}
