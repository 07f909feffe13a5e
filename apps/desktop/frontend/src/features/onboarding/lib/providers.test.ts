import { describe, expect, it } from "vitest";
import {
  looksLikeOtherPassword,
  manualFromSettings,
  presets,
  presetSettings,
  routeByDomain,
  routeByHost,
  settingsFromManual,
} from "./providers";

describe("routing by address", () => {
  it.each([
    ["ann@gmail.com", { to: "gmail" }],
    ["Ann@GoogleMail.com ", { to: "gmail" }],
    ["ann@icloud.com", { to: "preset", preset: "icloud" }],
    ["ann@me.com", { to: "preset", preset: "icloud" }],
    ["ann@mac.com", { to: "preset", preset: "icloud" }],
    ["ann@yahoo.com", { to: "preset", preset: "yahoo" }],
    ["ann@yahoo.co.uk", { to: "preset", preset: "yahoo" }],
    ["ann@ymail.com", { to: "preset", preset: "yahoo" }],
    ["ann@rocketmail.com", { to: "preset", preset: "yahoo" }],
    // Yahoo Japan is its own service: discovery decides.
    ["ann@yahoo.co.jp", { to: "detect" }],
    ["ann@notyahoo.com", { to: "detect" }],
    ["ann@gmail.com.example", { to: "detect" }],
    ["ann@example.org", { to: "detect" }],
    ["no-at-sign", { to: "detect" }],
  ])("%s", (email, route) => expect(routeByDomain(email)).toEqual(route));

  it("sends a detection to the provider's own form by its IMAP host", () => {
    expect(routeByHost("IMAP.gmail.com")).toEqual({ to: "gmail" });
    expect(routeByHost("imap.mail.me.com")).toEqual({ to: "preset", preset: "icloud" });
    expect(routeByHost("imap.mail.yahoo.com")).toEqual({ to: "preset", preset: "yahoo" });
    expect(routeByHost("mail.example.org")).toBeUndefined();
  });
});

describe("the Gmail app-password hint", () => {
  it.each([
    ["", false],
    ["   ", false],
    ["abcdefghijklmnop", false],
    ["abcd efgh ijkl mnop", false],
    ["abcd\tefgh ijkl\u00a0mnop", false],
    ["abcdefghijklmno", true],
    ["abcdefghijklmnopq", true],
    ["ABCDEFGHIJKLMNOP", true],
    ["my-google-password", true],
  ])("%j shows the hint: %s", (text, shows) => expect(looksLikeOtherPassword(text)).toBe(shows));
});

describe("server settings", () => {
  it("builds a preset's settings from the trimmed address", () => {
    expect(presetSettings(presets.yahoo, " ann@yahoo.com ")).toEqual({
      imap: { host: "imap.mail.yahoo.com", port: 993, security: "tls", username: "ann@yahoo.com" },
      smtp: { host: "smtp.mail.yahoo.com", port: 465, security: "tls", username: "ann@yahoo.com" },
    });
    expect(presetSettings(presets.icloud, "a@icloud.com").smtp).toMatchObject({ port: 587, security: "starttls" });
  });

  it("copies detected settings into the form: starttls stays, anything else is tls, the SMTP user fills in", () => {
    const m = manualFromSettings({
      imap: { host: "imap.example.org", port: 143, security: "starttls", username: "" },
      smtp: { host: "smtp.example.org", port: 25, security: "none", username: "ann" },
    });
    expect(m).toEqual({
      imapHost: "imap.example.org",
      imapPort: "143",
      imapSecurity: "starttls",
      smtpHost: "smtp.example.org",
      smtpPort: "25",
      smtpSecurity: "tls",
      username: "ann",
    });
  });

  it("sends trimmed hosts, numeric ports (0 when not a number) and one user name", () => {
    expect(
      settingsFromManual({
        imapHost: " imap.example.org ",
        imapPort: "993",
        imapSecurity: "tls",
        smtpHost: "smtp.example.org\n",
        smtpPort: "abc",
        smtpSecurity: "starttls",
        username: " ann ",
      }),
    ).toEqual({
      imap: { host: "imap.example.org", port: 993, security: "tls", username: "ann" },
      smtp: { host: "smtp.example.org", port: 0, security: "starttls", username: "ann" },
    });
  });
});
