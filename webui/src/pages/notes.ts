// The four sample notes shipped with the export. Body lines: "# " heading, "1. " numbered,
// "- " bullet, "[ ] " open task.
export interface SampleNote {
  title: string;
  date: string;
  time?: string;
  attendees?: string[];
  tags: string[];
  body: string[];
}

export const SAMPLE_NOTES: Record<string, SampleNote> = {
  'team-sync-dec-26': {
    title: 'Team Sync - Dec 26',
    date: '2024-12-26',
    time: '10:00 AM - 11:00 AM',
    attendees: ['John Doe', 'Jane Smith', 'Mike Johnson'],
    tags: ['Team Sync', 'Weekly', 'Product'],
    body: [
      '# Meeting Summary',
      'Weekly sync to review progress on the product roadmap and plan the next sprint.',
      '# Agenda Items',
      '1. Review last week’s progress',
      '2. Discuss upcoming features',
      '3. Plan the next sprint',
      '# Key Decisions',
      '- Ship the new onboarding flow next week',
      '- Move the reporting work to the following sprint',
      '# Action Items',
      '[ ] John to update the roadmap',
      '[ ] Jane to share the design mock-ups',
      '[ ] Mike to review the release checklist',
      '# Notes',
      '- The team agreed to keep the weekly sync at the same time',
    ],
  },
  'product-review': {
    title: 'Product Review',
    date: '2024-12-26',
    time: '2:00 PM - 3:00 PM',
    attendees: ['Sarah Wilson', 'Tom Brown', 'Alex Chen'],
    tags: ['Product', 'Review', 'Quarterly'],
    body: [
      '# Product Review Meeting',
      '# Overview',
      'Quarterly review of the product’s performance and the plans for next quarter.',
      '# Discussion Points',
      '1. User feedback on the latest release',
      '2. Performance figures',
      '3. Priorities for next quarter',
      '# Action Items',
      '[ ] Sarah to compile the feedback report',
      '[ ] Tom to prepare the performance summary',
      '[ ] Alex to draft the quarterly plan',
    ],
  },
  'action-items': {
    title: 'Action Items',
    date: '2024-12-26',
    tags: ['Tasks', 'Todo', 'Planning'],
    body: [
      '# Action Items',
      '# High Priority',
      '[ ] Fix the login timeout issue',
      '[ ] Prepare the release notes',
      '# Medium Priority',
      '[ ] Update the user documentation',
      '[ ] Review the open pull requests',
      '# Low Priority',
      '[ ] Clean up old feature flags',
      '[ ] Organise the shared drive',
    ],
  },
  'project-ideas': {
    title: 'Project Ideas',
    date: '2024-12-26',
    tags: ['Ideas', 'Planning'],
    body: [
      '# Project Ideas',
      '# New Features',
      '- Calendar integration for automatic meeting titles',
      '- Shared highlights for meeting notes',
      '# Improvements',
      '- Faster search across transcripts',
      '- Clearer speaker colours in long meetings',
    ],
  },
};
