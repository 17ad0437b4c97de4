function delete_if_there(file)
% DELETE_IF_THERE  Deletes FILE if it exists.
  if exist(file, 'file')
    delete(file);
  end
end
