// Client of the people directory: everyone the voice memory knows, with their meetings.
import { invoke } from '@/core/bridge';

export interface PersonMeeting {
  meeting_id: string;
  title: string;
  created_at: string;
  seconds: number;
}

export interface PersonMaybeMeeting {
  meeting_id: string;
  title: string;
  created_at: string;
}

export interface PersonOverview {
  person_id: string | null;
  display_name: string;
  is_me: boolean;
  voiceprints: number;
  meetings: PersonMeeting[];
  maybe: PersonMaybeMeeting[];
  last_seen: string | null;
  total_seconds: number;
}

export function peopleOverview(): Promise<PersonOverview[]> {
  return invoke<PersonOverview[]>('speaker_people_overview');
}

export async function renamePerson(oldName: string, newName: string): Promise<void> {
  await invoke('speaker_rename_person', { oldName, newName });
}
