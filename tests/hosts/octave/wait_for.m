function ok = wait_for(condition, seconds)
% WAIT_FOR  Whether CONDITION() became true within SECONDS, asked every
% tenth of a second.
  clock = tic;
  ok = condition();
  while ~ok && toc(clock) < seconds
    pause(0.1);
    ok = condition();
  end
end
