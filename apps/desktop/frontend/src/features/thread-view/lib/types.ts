// The records of an open conversation, as `Get` of `Threads` gives them.
export interface Address {
  name: string;
  email: string;
}

export interface MessageRecord {
  id: string;
  account_id: string;
  thread_id?: string;
  from: Address[] | Address | null;
  to: Address[] | null;
  cc: Address[] | null;
  subject: string;
  date: string;
  snippet: string;
}

export interface AttachmentRecord {
  id: string;
  content_id: string;
  filename: string;
  mime_type: string;
  size: number;
}

export interface MeetingRequest {
  message_id: string;
  method: string;
  summary: string;
  location: string;
  starts_at: string;
  ends_at: string;
  all_day: boolean;
  tz_label: string;
  organizer: Address | null;
  attendees: Address[] | null;
  recurrence: string;
  status: string;
  is_attendee: boolean;
  my_response: string;
  needs_response: boolean;
}

export interface MessageDetail {
  message: MessageRecord;
  body: { html: string; text: string } | null;
  attachments: AttachmentRecord[] | null;
  sender_allowed: boolean;
  meeting_request?: MeetingRequest | null;
  is_draft: boolean;
}

export interface ThreadDetail {
  thread: { id: string; account_id: string; subject: string; message_count: number; unread: boolean };
  messages: MessageDetail[] | null;
  snooze?: { wake_at: string } | null;
}

export function senderOf(m: MessageRecord): Address | undefined {
  if (Array.isArray(m.from)) return m.from[0];
  return m.from ?? undefined;
}
