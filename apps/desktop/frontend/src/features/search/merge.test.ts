import { describe, expect, it } from "vitest";
import type { RemoteRow, ThreadListItem } from "@/lib/list-types";
import { Merger, type LocalSource, type StreamSource, type StreamStatus } from "./merge";

const at = (minute: number) => new Date(Date.UTC(2026, 0, 1, 0, minute)).toISOString();

function local(id: string, minute: number, cursor = `["t",${minute}]`): ThreadListItem {
  return {
    id,
    account_id: "a1",
    provider_id: id,
    subject: id,
    snippet: "",
    participants: "",
    last_message_at: at(minute),
    message_count: 1,
    unread: false,
    has_attachments: false,
    has_draft: false,
    account_email: "a@x",
    account_color: "#000",
    cursor,
  };
}

function server(id: string, minute: number, localThread = "", count = 1): RemoteRow {
  return { ...local(id, minute, ""), remote: true, local_thread_id: localThread, message_count: count, envelope: {} as RemoteRow["envelope"] };
}

const inf = Number.POSITIVE_INFINITY;
const none = { hiddenGone: new Set<string>(), hiddenActed: new Set<string>(), taken: new Map<string, string>() };
const stream = (accountId: string, status: StreamStatus, rows: RemoteRow[] = [], cutoff = inf): StreamSource => ({
  accountId,
  status,
  cutoff,
  rows,
});
const loc = (rows: ThreadListItem[], loading = false, exhausted = true): LocalSource => ({ rows, loading, exhausted, failed: false });

const L1 = local("L1", 100);
const L2 = local("L2", 80);
const L3 = local("L3", 60);

describe("merging local and server rows", () => {
  // Each case: the sources after each arrival, and the ids shown then.
  const cases: { name: string; steps: { local: LocalSource; streams: StreamSource[]; shown: string[] }[] }[] = [
    {
      name: "nothing shows while a server may still hold newer mail; then time order",
      steps: [
        { local: loc([L1, L2, L3]), streams: [stream("a", "loading")], shown: [] },
        { local: loc([L1, L2, L3]), streams: [stream("a", "idle", [server("S90", 90)])], shown: ["L1", "S90"] },
        {
          local: loc([L1, L2, L3]),
          streams: [stream("a", "done", [server("S90", 90), server("S70", 70)])],
          shown: ["L1", "S90", "L2", "S70", "L3"],
        },
      ],
    },
    {
      name: "a cutoff lets the local rows above it show at once",
      steps: [
        { local: loc([L1, L2, L3]), streams: [stream("a", "loading", [], Date.parse(at(70)))], shown: ["L1", "L2"] },
        { local: loc([L1, L2, L3]), streams: [stream("a", "done", [server("S50", 50)], Date.parse(at(70)))], shown: ["L1", "L2", "L3", "S50"] },
      ],
    },
    {
      name: "a row arriving after older rows were shown lands below them",
      steps: [
        { local: loc([L1, L2, L3]), streams: [stream("a", "failed"), stream("b", "done")], shown: ["L1", "L2", "L3"] },
        // Retry: the stream loads again; what is shown stays.
        { local: loc([L1, L2, L3]), streams: [stream("a", "loading"), stream("b", "done")], shown: ["L1", "L2", "L3"] },
        {
          local: loc([L1, L2, L3]),
          streams: [stream("a", "done", [server("S90", 90), server("S10", 10)]), stream("b", "done")],
          shown: ["L1", "L2", "L3", "S90", "S10"],
        },
      ],
    },
    {
      name: "a thread stored locally shows once, as the local row",
      steps: [
        { local: loc([L1, L2]), streams: [stream("a", "done", [server("r_1", 80, "L2")])], shown: ["L1", "L2"] },
      ],
    },
    {
      name: "a server row placed before its local twin arrived keeps its place and hides the twin",
      steps: [
        { local: loc([L1]), streams: [stream("a", "done", [server("r_2", 80, "L2")])], shown: ["L1", "r_2"] },
        // A sync stores the thread: the local results now hold it too.
        { local: loc([L1, L2, L3]), streams: [stream("a", "done", [server("r_2", 80, "L2")])], shown: ["L1", "r_2", "L3"] },
      ],
    },
    {
      name: "the local list holding the line shows down to its last row",
      steps: [
        { local: loc([], true, false), streams: [stream("a", "done")], shown: [] },
        { local: loc([L1, L2], false, false), streams: [stream("a", "done")], shown: ["L1", "L2"] },
        { local: loc([L1, L2, L3]), streams: [stream("a", "done")], shown: ["L1", "L2", "L3"] },
      ],
    },
    {
      name: "address-fallback hits go under the timed hits",
      steps: [
        {
          local: loc([L1, L2, local("F", 99, '["s","fallback",1]')]),
          streams: [stream("a", "done", [server("S70", 70)])],
          shown: ["L1", "L2", "S70", "F"],
        },
      ],
    },
    {
      name: "pages of one stream with the same row id are one row",
      steps: [
        {
          local: loc([]),
          streams: [stream("a", "done", [server("r_x", 50, "", 2), server("r_x", 40, "", 3)])],
          shown: ["r_x"],
        },
      ],
    },
  ];

  it.each(cases)("$name", ({ steps }) => {
    const merger = new Merger();
    for (const [i, step] of steps.entries()) {
      const out = merger.compute({ local: step.local, streams: step.streams, ...none });
      expect(
        out.rows.map((r) => r.row.id),
        `step ${i}`,
      ).toEqual(step.shown);
    }
  });

  it("counts server rows without a twin, combines a row's pages and finishes when all is settled", () => {
    const merger = new Merger();
    const out = merger.compute({
      local: loc([L1, L2]),
      streams: [stream("a", "done", [server("r_x", 50, "", 2), server("r_x", 40, "", 3), server("r_t", 45, "L2")])],
      ...none,
    });
    expect(out.extras).toBe(1);
    expect(out.finished).toBe(true);
    const combined = out.rows.find((r) => r.row.id === "r_x")!.row;
    expect(combined.message_count).toBe(5);
    expect(combined.last_message_at).toBe(at(50));
  });

  it("names who holds the line", () => {
    const merger = new Merger();
    const out = merger.compute({
      local: loc([L1, L2], false, false),
      streams: [stream("a", "idle", [server("S90", 90)]), stream("b", "loading", [server("S85", 85)]), stream("c", "failed")],
      ...none,
    });
    expect(out.holderStreams).toEqual(["a"]);
    expect(out.localHolds).toBe(false);
    expect(out.finished).toBe(false);
  });

  it("hides rows gone from the server and rows acted on, with their twins", () => {
    const merger = new Merger();
    const out = merger.compute({
      local: loc([L1, L2]),
      streams: [stream("a", "done", [server("r_gone", 70), server("r_acted", 90, "L1")])],
      hiddenGone: new Set(["r_gone"]),
      hiddenActed: new Set(["r_acted"]),
      taken: new Map(),
    });
    expect(out.rows.map((r) => r.row.id)).toEqual(["L2"]);
  });

  it("shows a taken server row under its local thread id", () => {
    const merger = new Merger();
    const out = merger.compute({
      local: loc([L1]),
      streams: [stream("a", "done", [server("r_9", 70)])],
      ...none,
      taken: new Map([["r_9", "t_local"]]),
    });
    expect(out.rows.map((r) => (r.kind === "server" ? r.threadId : r.row.id))).toEqual(["L1", "t_local"]);
  });
});
