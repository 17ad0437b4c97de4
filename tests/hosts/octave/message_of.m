function message = message_of(call)
% MESSAGE_OF  The message of the error CALL() raises, or '' if it returns.
  message = '';
  try
    call();
  catch err
    message = err.message;
  end
end
