// The call layer: api.<Service>.<Method>(...args) passes the arguments
// unchanged to the bound method of the same name and returns its promise.
// Signatures are given where the foundation or a screen relies on them; the
// rest take and give plain JSON until a screen types them.
import { shell } from "./bridge";
import { boundServiceName, methods } from "./methods";
import type {
  Account,
  DownloadInput,
  Folder,
  JsonObject,
  MarkAllReadInput,
  MoveInput,
  NewDraftInput,
  SaveDraftInput,
  SetDraftAccountInput,
  SidebarData,
  UpdateStatus,
} from "./types";

type Methods = typeof methods;
export type ServiceName = keyof Methods;
export type MethodName = { [S in ServiceName]: `${S}.${Methods[S][number]}` }[ServiceName];

type Untyped = (...args: unknown[]) => Promise<unknown>;

export interface Signatures {
  "Mailbox.Sidebar": () => Promise<SidebarData>;
  "Mailbox.Folders": (accountId: string) => Promise<Folder[]>;
  "Threads.Get": (threadId: string) => Promise<unknown>;
  "Threads.MarkRead": (threadId: string) => Promise<void>;
  "Threads.FetchMessageBody": (messageId: string) => Promise<void>;
  "Threads.FetchRemoteImage": (url: string) => Promise<string>;
  "Accounts.List": () => Promise<Account[]>;
  "Actions.Archive": (threadId: string, viewedFolderId: string) => Promise<string>;
  "Actions.Trash": (threadId: string, viewedFolderId: string) => Promise<string>;
  "Actions.Move": (input: MoveInput) => Promise<string>;
  "Actions.MarkRead": (threadId: string) => Promise<void>;
  "Actions.MarkUnread": (threadId: string) => Promise<string>;
  "Actions.MarkAllRead": (input: MarkAllReadInput) => Promise<void>;
  "Actions.Snooze": (threadId: string, wakeAt: string) => Promise<string>;
  "Actions.Unsnooze": (threadId: string) => Promise<string>;
  "Actions.EmptySpam": (folderId: string) => Promise<void>;
  "Actions.Undo": (token: string) => Promise<boolean>;
  "Actions.DebugLog": (text: string) => Promise<void>;
  "Actions.LogMove": (phase: string, kind: string, threadId: string) => Promise<void>;
  "Compose.StartDraft": (input: NewDraftInput) => Promise<JsonObject>;
  "Compose.GetDraft": (draftId: string) => Promise<JsonObject>;
  "Compose.SaveDraft": (input: SaveDraftInput) => Promise<JsonObject>;
  "Compose.SetDraftAccount": (input: SetDraftAccountInput) => Promise<JsonObject>;
  "Compose.PushDraft": (draftId: string) => Promise<void>;
  "Compose.Discard": (draftId: string) => Promise<void>;
  "Compose.Send": (draftId: string) => Promise<void>;
  "Compose.ListOutbox": () => Promise<unknown[]>;
  "Compose.MaxAttachmentBytes": () => Promise<number>;
  "Attachments.Download": (input: DownloadInput) => Promise<string>;
  "Attachments.DataURI": (input: DownloadInput) => Promise<string>;
  "Search.ServerEnabled": () => Promise<boolean>;
  "RemoteSearch.EndSearch": (searchId: string) => Promise<void>;
  "Contacts.Suggest": (accountId: string, text: string, limit: number) => Promise<unknown[]>;
  "Settings.Theme": () => Promise<string>;
  "Settings.SetTheme": (theme: string) => Promise<void>;
  "Settings.TimeFormat": () => Promise<string>;
  "Settings.SetTimeFormat": (format: string) => Promise<void>;
  "Settings.SystemHourCycle": () => Promise<string>;
  "Settings.Hour12": () => Promise<boolean>;
  "Settings.GetSignature": (accountId: string) => Promise<string>;
  "Settings.HiddenFolderIDs": (accountId: string) => Promise<string[]>;
  "Settings.SetFolderShown": (accountId: string, folderId: string, shown: boolean) => Promise<void>;
  "Settings.OpenExternalURL": (url: string) => Promise<void>;
  "Network.RefreshAll": () => Promise<void>;
  "Updates.GetUpdateStatus": (force: boolean) => Promise<UpdateStatus>;
  "Updates.OpenDownloadPage": () => Promise<void>;
  "Agents.AgentAccessEnabled": () => Promise<boolean>;
}

// A signature for a method that the table does not hold is a compile error.
type UnknownSignature = Exclude<keyof Signatures, MethodName>;
const signaturesAreBound: [UnknownSignature] extends [never] ? true : UnknownSignature = true;
void signaturesAreBound;

type Signature<K extends string> = K extends keyof Signatures ? Signatures[K] : Untyped;

export type Api = {
  [S in ServiceName]: { [M in Methods[S][number]]: Signature<`${S}.${M}`> };
};

function build(): Api {
  const api: Record<string, Record<string, Untyped>> = {};
  for (const [service, names] of Object.entries(methods)) {
    const bound = (boundServiceName as Record<string, string>)[service] ?? service;
    const table: Record<string, Untyped> = {};
    for (const name of names) {
      const full = `${bound}.${name}`;
      // async, so a shell that throws at once still rejects the promise.
      table[name] = async (...args: unknown[]) => shell().call(full, args);
    }
    api[service] = table;
  }
  return api as unknown as Api;
}

export const api: Api = build();

// Lines for the program's log; a failure to write one is not the page's
// concern.
export function debugLog(line: string): void {
  void api.Actions.DebugLog(line).catch(() => undefined);
}
