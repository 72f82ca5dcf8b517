// The sidebar's rename and delete of a meeting: the two dialogs' state, and what their confirmation
// does (the library, the current meeting and the page follow).
import { useCallback, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { toast } from 'sonner';
import { NEW_CALL, useSidebar, type SidebarItem } from '@/contexts/SidebarContext';
import Analytics from '@/lib/analytics';
import { unsavedChangesGuard } from '@/lib/unsavedChangesGuard';
import { meetingService } from '@/services/meetingService';
import { errorMessage } from './sidebarItems';

export function useMeetingEdits() {
  const navigate = useNavigate();
  const { currentMeeting, setCurrentMeeting, setMeetings } = useSidebar();
  const [editing, setEditing] = useState<{ open: boolean; meetingId: string | null; title: string }>({
    open: false,
    meetingId: null,
    title: '',
  });
  const [deleting, setDeleting] = useState<{ open: boolean; meetingId: string | null; title?: string }>({
    open: false,
    meetingId: null,
  });

  const editItem = useCallback(
    (item: SidebarItem) => setEditing({ open: true, meetingId: item.id, title: item.title }),
    [],
  );
  const deleteItem = useCallback(
    (item: SidebarItem) => setDeleting({ open: true, meetingId: item.id, title: item.title }),
    [],
  );

  const deleteMeeting = async (meetingId: string) => {
    const isCurrent = meetingId === currentMeeting.id;
    if (isCurrent && !unsavedChangesGuard.confirmLeave()) return;
    console.log('Deleting item:', meetingId);
    try {
      await meetingService.deleteMeeting(meetingId);
      console.log('Meeting deleted successfully');
      setMeetings((list) => list.filter((m) => m.id !== meetingId));
      void Analytics.trackMeetingDeleted(meetingId);
      toast.success('Meeting removed from the local library', {
        description: 'Recording files, recovery copies and CRM publications are not removed. Manage those copies separately.',
      });
      if (isCurrent) {
        setCurrentMeeting(NEW_CALL);
        navigate('/');
      }
    } catch (error) {
      console.error('Failed to delete meeting:', error);
      toast.error('Failed to delete meeting', { description: errorMessage(error) });
    }
  };

  const closeEditor = () => setEditing({ open: false, meetingId: null, title: '' });

  const saveTitle = async () => {
    const meetingId = editing.meetingId;
    const title = editing.title.trim();
    if (!meetingId) return;
    if (!title) {
      toast.error('Meeting title cannot be empty');
      return;
    }
    try {
      await meetingService.saveMeetingTitle(meetingId, title);
      setMeetings((list) => list.map((m) => (m.id === meetingId ? { ...m, title } : m)));
      if (currentMeeting.id === meetingId) setCurrentMeeting({ id: meetingId, title });
      void Analytics.trackButtonClick('edit_meeting_title', 'sidebar');
      toast.success('Meeting title updated successfully');
      closeEditor();
    } catch (error) {
      console.error('Failed to update meeting title:', error);
      toast.error('Failed to update meeting title', { description: errorMessage(error) });
    }
  };

  return { editing, setEditing, deleting, setDeleting, editItem, deleteItem, deleteMeeting, closeEditor, saveTitle };
}
